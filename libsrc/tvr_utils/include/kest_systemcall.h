/*
 * kest_systemcall: running shell commands.
 *
 * kest_system is fire-and-forget: before system() it marks every descriptor
 * above standard error close-on-exec, so the command (which may outlive us,
 * "... &") never holds our sockets, pipes or device handles open.
 * kest_systemcall captures the command's output into a caller buffer.
 * Both run the text through /bin/sh: never build it from outside input
 * without quoting.
 */
#ifndef KEST_SYSTEMCALL_H
#define KEST_SYSTEMCALL_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The result of system(cmd) (a wait status, -1 if no shell could be run). */
int kest_system(const char *cmd);

/* Runs command and copies its output, line by line (each line followed by
 * "<br/>" with htmlLineWrap), into consolentextbuffer of
 * sizeOfConslentextbuffer bytes, always terminated when the size is above 0.
 * 0: all output captured; 1: output cut to size - 1 characters (reading
 * stopped); -1: no output at all, or the command could not be started.
 * The command's exit status is not reported. */
int kest_systemcall(const char *command, char *consolentextbuffer, int sizeOfConslentextbuffer,
		    bool htmlLineWrap);

#ifdef __cplusplus
}
#endif

#endif /* KEST_SYSTEMCALL_H */
