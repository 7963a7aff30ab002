/*
 * dhcpc_callback: what kest_netd does when the DHCP client runs it as its
 * hook. Hands the lease's provisioning data to the daemon through files the
 * daemon watches, then ends; it never talks to the daemon directly:
 *   /tmp/dhcp_options        "66:", "67:", "42:" lines (TFTP server, boot
 *                            file, NTP servers)
 *   /data/etc/eth.conf       rewritten with a VLAN delivered by DHCP
 *   /data/etc/resolv.dhcp    the lease's domain and name servers, and
 *   /data/etc/resolv.switch  pointed at it
 *
 * Everything in the lease is outside input. Values that go into a file line
 * must be printable text without line breaks (a value with control bytes is
 * dropped with a warning), VLAN values must be whole decimal numbers in
 * range, name servers must be IP addresses. /tmp is world-writable: the
 * options file is never written through a symbolic link or into a file that
 * another user planted there.
 */
#ifndef KEST_NETD_DHCPC_CALLBACK_H
#define KEST_NETD_DHCPC_CALLBACK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The role split: returns when the environment has no "interface" (daemon);
 * otherwise does the hook's work and ends the process with status 0. */
void check_udhcpc_args(int argc, char **argv);

/* Decodes the escaped option 43 text into bytes: a backslash before one of
 * \ " $ & ' ` | stands for that character, before anything else starts a
 * three-digit octal escape. Returns the number of bytes written to out
 * (at most outsize). Pure, for tests and the fuzzer. */
size_t dhcpc_unescape_option43(const char *text, uint8_t *out, size_t outsize);

/* One complete sub-option, as the reader delivers it. */
typedef void (*dhcpc_suboption_cb)(void *ctx, int code, const uint8_t *value, int length);
/* The sub-option reader over decoded bytes: code, length, value; code 0 is
 * padding, length 0 is skipped; a value cut short by the end is padded with
 * zero bytes and still delivered. Pure. */
void dhcpc_read_suboptions(const uint8_t *data, size_t len, dhcpc_suboption_cb cb, void *ctx);

/* Decodes option 43 and sets new_tftp_server_name (66), new_bootfile_name
 * (67), new_vlan_id (132), new_vlan_qos (133) from its sub-options. */
void decode_option_43(const char *option43_val);

/* Writes "%d:%s\n" with the value trimmed. A value with control bytes or
 * longer than 255 characters is refused (warning, nothing written). */
void write_buffer(const char *src_string, int dhcp_option_nr, FILE *file);

/* A whole decimal number (surrounding blanks allowed) within lo..hi. */
int dhcpc_parse_ranged(const char *text, long lo, long hi, int *value);

#ifdef __cplusplus
}
#endif

#endif /* KEST_NETD_DHCPC_CALLBACK_H */
