/*
 * kest_utf8: UTF-8 character decoding, validation and repair, and a
 * comparison that treats the German umlauts like their base letters.
 *
 * A "packed value" is not a code point: the bytes of one character packed
 * big-endian into 32 bits ("Ä", C3 84, is 0xC384; "A" is 0x41).
 * Repairs are logged at warning in category LCE_OTHER.
 */
#ifndef KEST_UTF8_H
#define KEST_UTF8_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cs_type_e {
	CS_TYPE_ASCII = 0,
	CS_TYPE_UTF8 = 1,
	CS_TYPE_LATIN = 2,
	CS_TYPE_MIXED = 3	/* kept for callers; never returned */
} cs_type_e;

/* Length in bytes (1 to 4) of the character at str and its packed value in
 * *utf8Char (may be null). A lead byte takes the continuation bytes that
 * follow, up to what it calls for; a lead byte whose first continuation byte
 * is missing is a character of its own. A zero byte always ends the character
 * (at str itself: length 1, value 0). Null str: 0. */
int kest_get_utf8_int(const char *str, uint32_t *utf8Char);

/* Folds the umlauts and sharp s (packed values) to 'A' 'O' 'U' 's' 'a' 'o'
 * 'u'; any other value is returned unchanged. */
uint32_t kest_getPreviousSingleByteChar(uint32_t utf8Char);

/* Validates the terminated text and repairs it in place: every byte that
 * cannot start or continue a character of up to three bytes becomes '?'
 * (four-byte characters are not accepted). True if anything was replaced. */
bool kest_check_utf8(char *bytes);

/* Repairs the end of a text that may have been cut: drops an incomplete last
 * character or stray continuation bytes at the end; a text that starts with
 * a continuation byte is emptied. Null or empty: nothing. */
void kest_utf8_fix_tail(char *string);

/* strcmp over characters with umlaut folding: "Ä" equals "A" and "ß" equals
 * "ss" (also without ignoreCase); with ignoreCase letters compare by their
 * lower-case forms. Returns the difference str1 - str2 of the first differing
 * characters (its sign is what matters), 0 when equal, -1 for null. */
int kest_strcmp_utf8(const char *str1, const char *str2, bool ignoreCase);

/* The first well-formed multi-byte character (2 to 4 bytes) of str, or null. */
const char *kest_findUtf8MultiByteChar(const char *str);

/* Classifies the text by its first non-ASCII byte: none -> ASCII; a stray
 * continuation byte or a lead byte without its continuation bytes -> LATIN;
 * a complete character -> UTF8; a text that ends inside that character ->
 * ASCII. Null -> ASCII. */
cs_type_e kest_utf8_check_str4utf8_latin(const char *buffer);

#ifdef __cplusplus
}
#endif

#endif /* KEST_UTF8_H */
