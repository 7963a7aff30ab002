/*
 * Issues one guarded debug message, then exits 0 if error level is active.
 */
#include <kestlog.h>

int main()
{
	KESTLOG_GUARDED(LCE_OTHER, KESTLOG_LEVEL_DEBUG, 0, "consumer %d", 1);
	return kestlog_level_is_active(&kestlog_level_mem, LCE_OTHER, KESTLOG_LEVEL_ERROR) ? 0 : 1;
}
