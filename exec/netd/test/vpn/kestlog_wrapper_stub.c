/*
 * Sandbox stand-in for the platform's logging preload library, which the
 * daemon puts into the OpenVPN client's LD_PRELOAD. The platform's library
 * is outside this system; this one only has to load, and marks that it did
 * so the tests can see the client really started with it.
 */
#include <stdlib.h>

__attribute__((constructor)) static void kestlog_wrapper_loaded(void)
{
	setenv("KESTLOG_WRAPPER_LOADED", "1", 1);
}
