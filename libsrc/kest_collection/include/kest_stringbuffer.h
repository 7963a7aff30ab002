/*
 * kest_stringbuffer: a growable, always terminated text.
 *
 * The buffer owns its text. After every successful operation len < allocedSize
 * and ptr[len] == 0; before the first allocation ptr is null. On a failure
 * (logged in category LCE_KEST_COLLECTION, -1 or null returned) the buffer
 * keeps its previous text and stays usable.
 *
 * Growth: the first allocation is 32 bytes, then one and a half times the old
 * size (48, 72, 108, ...), or exactly what is needed when that is more.
 * Texts are limited to 32-bit lengths.
 */
#ifndef KEST_STRINGBUFFER_H
#define KEST_STRINGBUFFER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KEST_SB_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KEST_SB_PRINTF(fmt, args)
#endif

/* Layout is part of the API: other programs of the phone embed it. */
typedef struct kest_StringBuffer_s {
	char *ptr;		/* the text, null until the first allocation */
	uint32_t len;		/* text length without the terminator */
	uint32_t allocedSize;	/* bytes allocated for ptr */
} kest_StringBuffer;

#define KEST_STRINGBUFFER_FIRST_ALLOC 32U

/* Empty buffer, nothing allocated. 0, or -1 for a null sb. */
int kest_initStringBuffer(kest_StringBuffer *sb);
/* Zeroes the record (without freeing: call it on fresh records only), then
 * ensures pre_alloc_size bytes. 0 or -1. */
int kest_initStringBufferPreAlloc(kest_StringBuffer *sb, uint32_t pre_alloc_size);

/* A heap record initialised with initSize bytes; release with
 * kestStringBuffer_Delete. Null on failure. */
kest_StringBuffer *kestStringBuffer_New(uint32_t initSize);
/* Frees the text and the record of kestStringBuffer_New. */
void kestStringBuffer_Delete(kest_StringBuffer *sb);

/* Makes sure at least size bytes are allocated. 0 or -1. */
int kestStringBuffer_EnsureSize(kest_StringBuffer *sb, uint32_t size);

/* Appends len bytes of stringToAppend (need not be terminated; may be a
 * piece of sb's own text) and a terminator. 0 or -1. */
int kest_appendToStringBuffer(kest_StringBuffer *sb, const char *stringToAppend, uint32_t len);
/* Appends the whole terminated text. 0 or -1. */
int kest_appendWholeStringToStringBuffer(kest_StringBuffer *sb, const char *stringToAppend);
/* Appends printf-formatted text. An empty result still allocates, so the
 * text is then an empty, terminated string. 0 or -1. */
int kest_printToStringBuffer(kest_StringBuffer *sb, const char *format, ...) KEST_SB_PRINTF(2, 3);

/* Shortens the text to length characters if it is longer; memory is kept.
 * 0 or -1. */
int kest_truncateStringBuffer(kest_StringBuffer *sb, uint32_t length);
/* Empties the text if one is allocated; memory is kept. 0 or -1. */
int kest_clearStringBuffer(kest_StringBuffer *sb);

/* The text (owned by sb; valid until the next change), null before the first
 * allocation or for a null sb. */
char *kest_getStringBuffer(const kest_StringBuffer *sb);
/* The text length; 0 for a null sb. */
uint32_t kest_getStringBufferLength(const kest_StringBuffer *sb);

/* Hands the text to the caller (who frees it with free) and resets sb to an
 * empty buffer with nothing allocated. Null if nothing was allocated. */
char *kestStringBuffer_ExtractString(kest_StringBuffer *sb);

/* Frees the text and zeroes the record. */
void kest_freeStringBuffer(kest_StringBuffer *sb);
/* Replaces the text by stringToSet. 0 or -1. */
int kest_setStringBuffer(kest_StringBuffer *sb, const char *stringToSet);

/* Self-test over fixed texts; logs "Test N failed" per mismatch. 0 when all
 * pass, else -1. */
int kest_testStringBuffer(void);

#ifdef __cplusplus
}
#endif

#endif /* KEST_STRINGBUFFER_H */
