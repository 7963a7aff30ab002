/*
 * kest_memory: allocation wrappers that refuse the two classic mistakes
 * quietly (a debug line in category LCE_MALLOC, no crash): malloc(0) and
 * freeing the same pointer twice.
 */
#ifndef KEST_MEMORY_H
#define KEST_MEMORY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* malloc(size); null for size 0 (logged at debug) or when out of memory.
 * Release with kest_free or free. */
void *kest_malloc(size_t size);

/* Frees *ptr and sets the caller's pointer to null, so a second call is a
 * logged no-op. Pass the address of the pointer variable: kest_free((void **)&p). */
void kest_free(void **ptr);

/* Frees strArray[0 .. strCount-1] and nulls them; the array itself stays the
 * caller's. */
void freeStringArray(char **strArray, int strCount);

#ifdef __cplusplus
}
#endif

#endif /* KEST_MEMORY_H */
