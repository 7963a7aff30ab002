// Growable text. Growth by one and a half keeps the settings writers (many
// short appends) at a handful of reallocations without doubling memory.
#include "kest_stringbuffer.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestlog.h"

// Builds a NUL-terminated text in one heap block, tracked by its pointer, the text length and the
// allocated size. Appending and printing first work out the bytes needed, let
// kestStringBuffer_EnsureSize grow the block, then write at ptr + len and advance len. Once a
// block exists, len stays below allocedSize and ptr[len] holds the terminator; after
// initialisation without a size there is no block and both numbers are zero. A buffer must be
// initialised before other calls touch it, and its block is either released by the free or delete
// call or handed over by extraction.
#define SB_LOG(level, ...) KESTLOG_GUARDED(LCE_KEST_COLLECTION, (level), 0, __VA_ARGS__)

namespace {

const char *text_or_null(const char *s)
{
	return s != nullptr ? s : "(null)";
}

// Offset of p inside sb's allocation, or -1. Appending a piece of the
// buffer to itself must survive the reallocation that moves it.
long long offset_inside(const kest_StringBuffer *sb, const char *p)
{
	// Without a block no pointer can lie inside it, so callers take the ordinary path for foreign
	// text.
	if (sb->ptr == nullptr)
		return -1;
	// Compared as integers because ordering pointers into unrelated objects has no specified
	// result in C++.
	auto base = reinterpret_cast<uintptr_t>(sb->ptr);
	auto q = reinterpret_cast<uintptr_t>(p);
	return q >= base && q < base + sb->allocedSize ? static_cast<long long>(q - base) : -1;
}

// Bytes needed for a text of old + extra characters and its terminator, or
// false when that exceeds the 32-bit size field.
bool needed_size(uint32_t old_len, size_t extra, uint32_t *size)
{
	// Summed in 64 bits so the total cannot wrap at 32: a length of 10 plus 5 more characters
	// wants 16 bytes.
	uint64_t want = static_cast<uint64_t>(old_len) + extra + 1;
	if (want > UINT32_MAX)
		return false;
	*size = static_cast<uint32_t>(want);
	return true;
}

}  // namespace

extern "C" {

// Guarantees at least size bytes, terminator included, and never shrinks. A block of 100 bytes
// asked for 101 grows to 150, but asked for 400 it grows to exactly 400. The block may move, so
// pointers into the old text are invalid after a successful call.
int kestStringBuffer_EnsureSize(kest_StringBuffer *sb, uint32_t size)
{
	if (sb == nullptr) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s: sb==NULL", __func__);
		return -1;
	}
	if (sb->allocedSize >= size)
		return 0;
	uint64_t grown = sb->ptr == nullptr
				 ? KEST_STRINGBUFFER_FIRST_ALLOC
				 : static_cast<uint64_t>(sb->allocedSize) + sb->allocedSize * 50ULL / 100;
	if (grown < size)
		grown = size;
	// allocedSize is a 32-bit field; growing a very large block by half could pass its limit even
	// though the requested size still fits.
	if (grown > UINT32_MAX)
		grown = UINT32_MAX;
	// The result stays in p until it is checked, because a failed realloc leaves the old block
	// allocated and sb must keep owning it.
	char *p = static_cast<char *>(realloc(sb->ptr, static_cast<size_t>(grown)));
	if (p == nullptr) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s: realloc failed: out of memory", __func__);
		return -1;
	}
	// A first block arrives uninitialised, so it is made a valid empty text before anyone can read
	// it.
	if (sb->ptr == nullptr) {
		p[0] = '\0';
		sb->len = 0;
	}
	sb->ptr = p;
	sb->allocedSize = static_cast<uint32_t>(grown);
	return 0;
}

// Overwrites the struct without freeing anything, so it belongs on fresh storage or on a buffer
// already released. With a size of 0 nothing is allocated and ptr stays null until the first
// append.
int kest_initStringBufferPreAlloc(kest_StringBuffer *sb, uint32_t pre_alloc_size)
{
	if (sb == nullptr) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s: sb==NULL", __func__);
		return -1;
	}
	*sb = kest_StringBuffer{};
	return kestStringBuffer_EnsureSize(sb, pre_alloc_size);
}

int kest_initStringBuffer(kest_StringBuffer *sb)
{
	return kest_initStringBufferPreAlloc(sb, 0);
}

kest_StringBuffer *kestStringBuffer_New(uint32_t initSize)
{
	auto *sb = static_cast<kest_StringBuffer *>(malloc(sizeof(kest_StringBuffer)));
	if (sb == nullptr) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s kein Speicher", __func__);
		return nullptr;
	}
	// The struct comes from malloc with indeterminate fields; this call sets them before they are
	// read.
	if (kest_initStringBufferPreAlloc(sb, initSize) != 0) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s[%p] Fehler beim Initialisieren", __func__,
		       static_cast<void *>(sb));
		free(sb);
		return nullptr;
	}
	return sb;
}

void kestStringBuffer_Delete(kest_StringBuffer *sb)
{
	if (sb == nullptr) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s[%p] Parameter ungueltig", __func__,
		       static_cast<void *>(sb));
		return;
	}
	// Frees the struct as well as the text, so it suits buffers from kestStringBuffer_New; one
	// living on the stack or inside another object needs kest_freeStringBuffer.
	free(sb->ptr);
	free(sb);
}

int kest_appendToStringBuffer(kest_StringBuffer *sb, const char *stringToAppend, uint32_t len)
{
	if (sb == nullptr || stringToAppend == nullptr) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s: sb=%p stringToAppend=%s", __func__,
		       static_cast<void *>(sb), text_or_null(stringToAppend));
		return -1;
	}
	uint32_t size = 0;
	if (!needed_size(sb->len, len, &size)) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s: realloc failed: out of memory", __func__);
		return -1;
	}
	// The offset must be taken before the resize; afterwards the old address may no longer belong
	// to the block.
	long long self = offset_inside(sb, stringToAppend);
	if (kestStringBuffer_EnsureSize(sb, size) != 0)
		return -1;
	if (self >= 0)
		stringToAppend = sb->ptr + self;
	// Source and destination can overlap when the buffer is appended to itself, which memcpy does
	// not allow.
	memmove(sb->ptr + sb->len, stringToAppend, len);
	sb->len += len;
	sb->ptr[sb->len] = '\0';
	return 0;
}

int kest_appendWholeStringToStringBuffer(kest_StringBuffer *sb, const char *stringToAppend)
{
	if (sb == nullptr || stringToAppend == nullptr) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s: sb=%p stringToAppend=%s", __func__,
		       static_cast<void *>(sb), text_or_null(stringToAppend));
		return -1;
	}
	size_t n = strlen(stringToAppend);
	// The length parameter below is 32 bits wide; a longer text would be silently shortened by the
	// cast.
	if (n > UINT32_MAX) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s: realloc failed: out of memory", __func__);
		return -1;
	}
	return kest_appendToStringBuffer(sb, stringToAppend, static_cast<uint32_t>(n));
}

int kest_printToStringBuffer(kest_StringBuffer *sb, const char *format, ...)
{
	if (sb == nullptr || format == nullptr) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s: sb=%p format=%s", __func__, static_cast<void *>(sb),
		       text_or_null(format));
		return -1;
	}
	va_list args;
	va_start(args, format);
	// vsnprintf consumes its va_list, so the measuring pass works on a copy and args stays fresh
	// for the real output.
	va_list measure;
	va_copy(measure, args);
	int n = vsnprintf(nullptr, 0, format, measure);
	va_end(measure);
	if (n < 0) {
		va_end(args);
		SB_LOG(KESTLOG_LEVEL_ERROR,
		       "%s: vsnprintf failed: cannot determine length for format=%s", __func__, format);
		return -1;
	}
	// Even empty output goes through an append, which makes a buffer without a block end up with
	// an allocated empty text.
	if (n == 0) {
		va_end(args);
		return kest_appendToStringBuffer(sb, "", 0);
	}
	uint32_t size = 0;
	if (!needed_size(sb->len, static_cast<size_t>(n), &size) ||
	    kestStringBuffer_EnsureSize(sb, size) != 0) {
		va_end(args);
		return -1;
	}
	int written = vsnprintf(sb->ptr + sb->len, sb->allocedSize - sb->len, format, args);
	va_end(args);
	if (written < 0) {
		// A failed print may have overwritten the old terminator; restoring it at the unchanged
		// len brings back the previous text.
		sb->ptr[sb->len] = '\0';
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s: vsnprintf failed: format=%s", __func__, format);
		return -1;
	}
	// The arguments were read twice; a %s whose text changed in between
	// (another thread) must not push len past what was actually written.
	uint32_t room = sb->allocedSize - sb->len - 1;
	sb->len += static_cast<uint32_t>(written) < room ? static_cast<uint32_t>(written) : room;
	return 0;
}

// Only shortens: a length at or beyond the current one is accepted and changes nothing. The block
// keeps its size for later appends.
int kest_truncateStringBuffer(kest_StringBuffer *sb, uint32_t length)
{
	if (sb == nullptr) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s: sb=%p", __func__, static_cast<void *>(sb));
		return -1;
	}
	if (sb->ptr != nullptr && length < sb->len) {
		sb->len = length;
		sb->ptr[length] = '\0';
	}
	return 0;
}

int kest_clearStringBuffer(kest_StringBuffer *sb)
{
	if (sb == nullptr) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s: sb=%p", __func__, static_cast<void *>(sb));
		return -1;
	}
	if (sb->ptr != nullptr) {
		sb->ptr[0] = '\0';
		sb->len = 0;
	}
	return 0;
}

// Returns the live block, not a copy: null before the first allocation, and stale once a later
// call moves or frees it.
char *kest_getStringBuffer(const kest_StringBuffer *sb)
{
	if (sb == nullptr) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s: sb==NULL", __func__);
		return nullptr;
	}
	return sb->ptr;
}

uint32_t kest_getStringBufferLength(const kest_StringBuffer *sb)
{
	if (sb == nullptr) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s: sb==NULL", __func__);
		return 0;
	}
	return sb->len;
}

// Passes ownership of the block to the caller, who must free() it. The struct is reset so that a
// later free or delete of the buffer does not release the text again. Null is also the result when
// nothing was ever allocated.
char *kestStringBuffer_ExtractString(kest_StringBuffer *sb)
{
	if (sb == nullptr) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s[%p] Parameter ungueltig", __func__,
		       static_cast<void *>(sb));
		return nullptr;
	}
	char *text = sb->ptr;
	*sb = kest_StringBuffer{};
	return text;
}

void kest_freeStringBuffer(kest_StringBuffer *sb)
{
	if (sb == nullptr || sb->ptr == nullptr)
		return;
	free(sb->ptr);
	*sb = kest_StringBuffer{};
}

int kest_setStringBuffer(kest_StringBuffer *sb, const char *stringToSet)
{
	if (sb == nullptr || stringToSet == nullptr) {
		SB_LOG(KESTLOG_LEVEL_ERROR, "%s: sb=%p stringToSet=%s", __func__,
		       static_cast<void *>(sb), text_or_null(stringToSet));
		return -1;
	}
	// Copy first: stringToSet may be the buffer's own text.
	if (offset_inside(sb, stringToSet) >= 0) {
		// The new text may be a tail of the old one, so the terminator moves along with it:
		// setting "abcdef" from its own offset 2 leaves "cdef" and len 4. No allocation is needed
		// as the text can only get shorter.
		size_t n = strlen(stringToSet);
		memmove(sb->ptr, stringToSet, n + 1);
		sb->len = static_cast<uint32_t>(n);
		return 0;
	}
	// The old text is gone before the new one is stored, so a failed allocation leaves an empty
	// buffer, not the previous content.
	kest_freeStringBuffer(sb);
	return kest_appendWholeStringToStringBuffer(sb, stringToSet);
}

// Self-test: appends the parts of each case, up to the nullptr that ends the list, and compares
// the text, the length and the room for the terminator. Returns -1 if any case fails, after
// running them all.
int kest_testStringBuffer(void)
{
	struct Case {
		const char *const *parts;
		const char *expected;
	};
	static const char *const t1[] = {"", nullptr};
	static const char *const t2[] = {"a", nullptr};
	static const char *const t3[] = {"Hallo", " ", "Welt", nullptr};
	static const char *const t4[] = {"0123456789012345678901234567890", "x", "0123456789012345",
					 nullptr};
	static const char *const t5[] = {"key", ": ", "value", "\n", "next", ": ", "1", "\n",
					 nullptr};
	static const Case cases[] = {
		{t1, ""},
		{t2, "a"},
		{t3, "Hallo Welt"},
		{t4, "0123456789012345678901234567890x0123456789012345"},
		{t5, "key: value\nnext: 1\n"},
	};
	int failed = 0;
	int nr = 0;
	for (const Case &c : cases) {
		++nr;
		kest_StringBuffer sb;
		bool ok = kest_initStringBuffer(&sb) == 0;
		for (const char *const *p = c.parts; ok && *p != nullptr; ++p)
			ok = kest_appendWholeStringToStringBuffer(&sb, *p) == 0;
		ok = ok && sb.ptr != nullptr && strcmp(sb.ptr, c.expected) == 0 &&
		     sb.len == strlen(c.expected) && sb.len < sb.allocedSize;
		if (!ok) {
			SB_LOG(KESTLOG_LEVEL_ERROR, "%s: Test %d failed", __func__, nr);
			++failed;
		}
		kest_freeStringBuffer(&sb);
	}
	return failed == 0 ? 0 : -1;
}

}  // extern "C"
