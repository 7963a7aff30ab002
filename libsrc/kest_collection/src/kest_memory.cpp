// Allocation wrappers: a zero-size request or a second free is a bug in the
// caller, but not one worth crashing a phone for; it leaves a debug line.
#include "kest_memory.h"

#include <cstdlib>

#include "kestlog.h"

#define MEM_LOG(level, ...) KESTLOG_GUARDED(LCE_MALLOC, (level), 0, __VA_ARGS__)

extern "C" {

void *kest_malloc(size_t size)
{
	if (size == 0) {
		MEM_LOG(KESTLOG_LEVEL_DEBUG, "Warnung: malloc(0l) versucht!");
		return nullptr;
	}
	return malloc(size);
}

void kest_free(void **ptr)
{
	if (ptr == nullptr) {
		MEM_LOG(KESTLOG_LEVEL_DEBUG, "kest_free: Argumentfehler!");
		return;
	}
	if (*ptr == nullptr) {
		MEM_LOG(KESTLOG_LEVEL_DEBUG, "Warnung: free(NULL) versucht!");
		return;
	}
	free(*ptr);
	*ptr = nullptr;
}

void freeStringArray(char **strArray, int strCount)
{
	if (strArray == nullptr)
		return;
	for (int i = 0; i < strCount; ++i) {
		free(strArray[i]);
		strArray[i] = nullptr;
	}
}

}  // extern "C"
