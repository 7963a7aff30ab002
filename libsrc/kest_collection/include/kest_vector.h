/*
 * kest_vector: growable array of owned objects.
 *
 * Every element is a separately allocated copy of what the caller handed in;
 * the vector frees it when the element is deleted or the vector is cleared.
 * The vector does not remember element sizes: what an element is (a text, a
 * record) is the caller's business.
 *
 * Life cycle: kest_createVector -> add/insert/get/delete/sort/find ->
 * kest_clearVector (optional) -> kest_destroyVector. After destroy every call
 * except kest_createVector fails with "illegal parameter error".
 *
 * Not thread-safe: a vector belongs to one thread or to its owner's lock.
 * Errors are logged in category LCE_VECTOR, memory notes in LCE_MALLOC.
 */
#ifndef KEST_VECTOR_H
#define KEST_VECTOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Layout is part of the API: other programs of the phone embed it. */
typedef struct kest_Vector {
	void **ptrArray;	/* element pointers, null before create / after destroy */
	uint32_t size;		/* elements in use */
	uint32_t allocedSize;	/* capacity of ptrArray */
} kest_Vector;

/* Capacity of a new vector; it doubles, by at most 200 entries a step. */
#define KEST_VECTOR_INITIAL_CAPACITY 10U
#define KEST_VECTOR_MAX_GROWTH 200U

/* Makes *context an empty vector of capacity 10. 0, or -1 (null context,
 * no memory). Does not free what context held before. */
int kest_createVector(kest_Vector *context);

/* Appends a copy of objSize bytes at obj. 0 or -1. */
int kest_addToVector(kest_Vector *context, const void *obj, size_t objSize);

/* Inserts a copy before position vecIdx; positions at or past the end
 * append. 0 or -1. */
int kest_insertIntoVectorAt(kest_Vector *context, uint32_t vecIdx, const void *obj,
			    size_t objSize);

/* Appends a new, uninitialised element of objSize bytes and returns it (owned
 * by the vector), or null. */
void *kest_getaddToVector(kest_Vector *context, size_t objSize);

/* Stores the element pointer (lent, not a copy) in *obj. 0 or -1; the error
 * names file:line, so call it through kest_getFromVector(). */
int __kest_getFromVector(const kest_Vector *context, uint32_t vecIdx, void **obj,
			 const char *file, int line);
#define kest_getFromVector(context, vecIdx, obj) \
	__kest_getFromVector((context), (vecIdx), (void **)(obj), __FILE__, __LINE__)

/* Frees element vecIdx and closes the gap. 0 or -1. */
int kest_deleteFromVector(kest_Vector *context, uint32_t vecIdx);

/* Stores the element count in *size. 0 or -1. */
int kest_sizeOfVector(const kest_Vector *context, uint32_t *size);

/* Sorts the element pointers with qsort; compar receives pointers to element
 * pointers (const void * that is really void *const *). 0 or -1. */
int kest_sortVector(kest_Vector *context, int (*compar)(const void *, const void *));

/* Position of the first element whose text equals string, or -1. Every
 * element must be a terminated text. */
int kest_VectorFindString(const kest_Vector *context, const char *string);

/* Frees all elements; the capacity stays. 0 or -1. */
int kest_clearVector(kest_Vector *context);

/* Clears, frees the pointer array, sets size and capacity to 0. 0 or -1. */
int kest_destroyVector(kest_Vector *context);

/* Appends every line of the file (line end removed; lines longer than 4095
 * characters arrive in pieces) as a text element. 0; -1 for bad arguments, a
 * file that cannot be opened (nothing added) or no memory (lines read so far
 * stay added). */
int kest_VectorFromFile(kest_Vector *context, const char *filename);

/* Writes every element as one text line ("%s\n"); elements are unchanged.
 * 0; -1 for bad arguments or when the file cannot be opened or written. */
int kest_VectorToFile(const kest_Vector *context, const char *filename);

#ifdef __cplusplus
}
#endif

#endif /* KEST_VECTOR_H */
