// Growable array of owned element copies. The pointer array doubles until a
// step would exceed 200 entries, then grows by 200: doubling keeps small
// vectors cheap, the cap keeps a large one from reserving megabytes at once
// on a board with little RAM.
#include "kest_vector.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kest_memory.h"
#include "kestlog.h"

// Messages from this file are logged under the LCE_VECTOR category, so one level setting governs
// them together.
#define VEC_LOG(level, ...) KESTLOG_GUARDED(LCE_VECTOR, (level), 0, __VA_ARGS__)
// __func__ expands where the macro is used, so the message names the function that refused its
// arguments.
#define VEC_ILLEGAL() VEC_LOG(KESTLOG_LEVEL_ERROR, "%s: illegal parameter error", __func__)

namespace {

// Characters taken from a file per read; the line buffer adds one byte for the terminating NUL.
constexpr int kFileLineMax = 4095;

// Lets the early returns of the file functions close the stream without code of their own.
struct FileCloser {
	void operator()(FILE *f) const { fclose(f); }
};
using unique_file = std::unique_ptr<FILE, FileCloser>;

// Rejects a vector whose creation failed or that was destroyed, since both leave ptrArray null. A
// struct that was never initialised cannot be recognised here.
bool usable(const kest_Vector *v)
{
	return v != nullptr && v->ptrArray != nullptr;
}

// Makes room for one more pointer. 0 or -1.
int kest_AllocNewVecPtr(kest_Vector *context)
{
	// A free slot is left, so the array stays where it is.
	if (context->size < context->allocedSize)
		return 0;
	// With a limit of 200, a capacity of 160 grows by 160 to 320, and 320 then grows by 200 to
	// 520.
	uint32_t step = context->allocedSize < KEST_VECTOR_MAX_GROWTH ? context->allocedSize
								       : KEST_VECTOR_MAX_GROWTH;
	// A capacity of 0 would double to 0 and gain no room.
	if (step == 0)
		step = KEST_VECTOR_INITIAL_CAPACITY;
	// Added in 64 bits, because a 32-bit sum could wrap to a small number and pass the limit
	// check.
	uint64_t want = static_cast<uint64_t>(context->allocedSize) + step;
	void **grown = nullptr;
	// Both limits matter on the boards: the count is 32 bits, size_t too.
	if (want <= UINT32_MAX && want <= SIZE_MAX / sizeof(void *))
		grown = static_cast<void **>(
			realloc(context->ptrArray, static_cast<size_t>(want) * sizeof(void *)));
	// On failure realloc leaves the old block valid, and context still points to it, so the vector
	// stays usable.
	if (grown == nullptr) {
		VEC_LOG(KESTLOG_LEVEL_ERROR, "%s: out of memory error", __func__);
		return -1;
	}
	context->ptrArray = grown;
	context->allocedSize = static_cast<uint32_t>(want);
	return 0;
}

// Stores ptr before position idx (idx <= size, room already made).
void kest_InsertNewVecPtr(kest_Vector *context, uint32_t idx, void *ptr)
{
	// With size 5 and idx 2, three pointers move from slots 2-4 to 3-5. An idx equal to size moves
	// nothing. The ranges overlap, hence memmove.
	memmove(&context->ptrArray[idx + 1], &context->ptrArray[idx],
		(context->size - idx) * sizeof(void *));
	context->ptrArray[idx] = ptr;
	context->size++;
}

}  // namespace

extern "C" {

// Meant for a new or destroyed vector: the old ptrArray is overwritten without being freed.
int kest_createVector(kest_Vector *context)
{
	if (context == nullptr) {
		VEC_ILLEGAL();
		return -1;
	}
	// Cleared before the allocation, so a failed creation leaves an empty vector that usable()
	// rejects.
	context->size = 0;
	context->allocedSize = 0;
	context->ptrArray =
		static_cast<void **>(calloc(KEST_VECTOR_INITIAL_CAPACITY, sizeof(void *)));
	if (context->ptrArray == nullptr) {
		VEC_LOG(KESTLOG_LEVEL_ERROR, "%s: out of memory error", __func__);
		return -1;
	}
	context->allocedSize = KEST_VECTOR_INITIAL_CAPACITY;
	return 0;
}

int kest_insertIntoVectorAt(kest_Vector *context, uint32_t vecIdx, const void *obj, size_t objSize)
{
	if (!usable(context) || obj == nullptr) {
		VEC_ILLEGAL();
		return -1;
	}
	// Room is made before the copy, so a failure here has no copy to release. If the copy fails
	// instead, the vector merely keeps a larger capacity.
	if (kest_AllocNewVecPtr(context) != 0)
		return -1;
	// kest_malloc refuses size 0; an empty element still needs its own
	// address so it can be told apart and freed.
	void *copy = malloc(objSize > 0 ? objSize : 1);
	if (copy == nullptr) {
		VEC_LOG(KESTLOG_LEVEL_ERROR, "%s: out of memory error (objCopy)", __func__);
		return -1;
	}
	if (objSize > 0)
		memcpy(copy, obj, objSize);
	// An index past the end appends: with size 3, index 9 becomes 3.
	kest_InsertNewVecPtr(context, vecIdx < context->size ? vecIdx : context->size, copy);
	return 0;
}

int kest_addToVector(kest_Vector *context, const void *obj, size_t objSize)
{
	if (!usable(context) || obj == nullptr) {
		VEC_ILLEGAL();
		return -1;
	}
	return kest_insertIntoVectorAt(context, context->size, obj, objSize);
}

// Appends an element of objSize uninitialised bytes for the caller to fill in. The vector owns it,
// so the caller must not free it.
void *kest_getaddToVector(kest_Vector *context, size_t objSize)
{
	if (!usable(context)) {
		VEC_ILLEGAL();
		return nullptr;
	}
	if (kest_AllocNewVecPtr(context) != 0)
		return nullptr;
	void *obj = malloc(objSize > 0 ? objSize : 1);
	if (obj == nullptr) {
		VEC_LOG(KESTLOG_LEVEL_ERROR, "%s: out of memory error (objCopy)", __func__);
		return nullptr;
	}
	kest_InsertNewVecPtr(context, context->size, obj);
	return obj;
}

// Hands out the stored pointer, not a copy; it is valid until the element is deleted or the vector
// is cleared or destroyed. On failure *obj is left alone.
int __kest_getFromVector(const kest_Vector *context, uint32_t vecIdx, void **obj, const char *file,
			 int line)
{
	if (!usable(context) || vecIdx >= context->size || obj == nullptr) {
		VEC_LOG(KESTLOG_LEVEL_ERROR,
			"%s: illegal parameter error vecIdx=%i size=%i, happens in file=%s:%i", __func__,
			static_cast<int>(vecIdx), context ? static_cast<int>(context->size) : 0,
			file ? file : "?", line);
		return -1;
	}
	*obj = context->ptrArray[vecIdx];
	return 0;
}

int kest_deleteFromVector(kest_Vector *context, uint32_t vecIdx)
{
	if (!usable(context) || vecIdx >= context->size) {
		VEC_ILLEGAL();
		return -1;
	}
	// Freed before the shift, which overwrites this slot and would lose the pointer.
	kest_free(&context->ptrArray[vecIdx]);
	// With size 4 and vecIdx 1, two pointers move down one slot; deleting the last element moves
	// none.
	memmove(&context->ptrArray[vecIdx], &context->ptrArray[vecIdx + 1],
		(context->size - vecIdx - 1) * sizeof(void *));
	context->size--;
	context->ptrArray[context->size] = nullptr;
	return 0;
}

int kest_sizeOfVector(const kest_Vector *context, uint32_t *size)
{
	if (!usable(context) || size == nullptr) {
		VEC_ILLEGAL();
		return -1;
	}
	*size = context->size;
	return 0;
}

// compar receives the addresses of two slots, not the elements, so it must dereference a void **
// first. The order of equal elements is unspecified.
int kest_sortVector(kest_Vector *context, int (*compar)(const void *, const void *))
{
	if (!usable(context) || compar == nullptr) {
		VEC_ILLEGAL();
		return -1;
	}
	qsort(context->ptrArray, context->size, sizeof(void *), compar);
	return 0;
}

// Linear search for the first match; the elements must be NUL-terminated strings. The result -1
// stands for no match as well as for bad arguments.
int kest_VectorFindString(const kest_Vector *context, const char *string)
{
	if (!usable(context) || string == nullptr) {
		VEC_ILLEGAL();
		return -1;
	}
	for (uint32_t i = 0; i < context->size; ++i) {
		if (strcmp(static_cast<const char *>(context->ptrArray[i]), string) == 0)
			return static_cast<int>(i);
	}
	return -1;
}

// Frees the elements but keeps the pointer array and its capacity, so refilling needs no new
// growth up to that size.
int kest_clearVector(kest_Vector *context)
{
	if (!usable(context)) {
		VEC_ILLEGAL();
		return -1;
	}
	for (uint32_t i = 0; i < context->size; ++i)
		kest_free(&context->ptrArray[i]);
	context->size = 0;
	return 0;
}

// Afterwards usable() rejects the vector until kest_createVector runs again; a second call logs an
// error and returns -1.
int kest_destroyVector(kest_Vector *context)
{
	if (!usable(context)) {
		VEC_ILLEGAL();
		return -1;
	}
	kest_clearVector(context);
	free(context->ptrArray);
	context->ptrArray = nullptr;
	context->size = 0;
	context->allocedSize = 0;
	return 0;
}

// Appends one string per line to what the vector already holds. A line over 4095 characters
// becomes several elements, and lines added before a failure stay in the vector.
int kest_VectorFromFile(kest_Vector *context, const char *filename)
{
	if (!usable(context) || filename == nullptr) {
		VEC_ILLEGAL();
		return -1;
	}
	unique_file f(fopen(filename, "re"));
	if (!f)
		return -1;
	char line[kFileLineMax + 1];
	while (fgets(line, sizeof(line), f.get()) != nullptr) {
		size_t n = strlen(line);
		// The newline must go first, since it hides the carriage return: "abc\r\n" shrinks from 5
		// to 4 to 3 characters and is stored as 4 bytes with its NUL.
		if (n > 0 && line[n - 1] == '\n')
			line[--n] = '\0';
		if (n > 0 && line[n - 1] == '\r')	// files edited on a PC
			line[--n] = '\0';
		if (kest_addToVector(context, line, n + 1) != 0)
			return -1;
	}
	return 0;
}

// Elements must be NUL-terminated strings. Opening truncates the file, so a failed write leaves it
// incomplete, and an element containing a newline would be read back as two.
int kest_VectorToFile(const kest_Vector *context, const char *filename)
{
	if (!usable(context) || filename == nullptr) {
		VEC_ILLEGAL();
		return -1;
	}
	unique_file f(fopen(filename, "we"));
	if (!f)
		return -1;
	for (uint32_t i = 0; i < context->size; ++i) {
		if (fprintf(f.get(), "%s\n", static_cast<const char *>(context->ptrArray[i])) < 0)
			return -1;
	}
	// fclose reports a failed final flush (a full /data); the deleter cannot.
	return fclose(f.release()) == 0 ? 0 : -1;
}

}  // extern "C"
