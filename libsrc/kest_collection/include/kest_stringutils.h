/*
 * kest_stringutils: bounded text helpers.
 *
 * Every function takes the size of every buffer it writes and never writes
 * past it. Null arguments get the documented failure result, never a crash.
 * The bounded copies (kest_strncpy, kest_strncat) complain on standard error,
 * not in the log, because they are used while the log itself is set up.
 */
#ifndef KEST_STRINGUTILS_H
#define KEST_STRINGUTILS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kest_vector.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- trimming, copies ---------------------------------------------------- */

/* Removes white space (isspace) at both ends, in place. Returns 0 (also for
 * null). */
int kest_trimString(char *string);

/* Copies at most size - 1 characters and always terminates. size < 1 copies
 * nothing and complains on stderr. Returns dest. */
char *kest_strncpy(char *dest, const char *src, int size);

/* Appends at most srcSize characters of src behind the text in dest if
 * curDestSize + srcSize < maxDestSize; otherwise appends nothing, terminates
 * dest within its maxDestSize bytes and complains on stderr. curDestSize is
 * the caller's idea of strlen(dest); the copy itself is bounded by
 * maxDestSize whatever it says. Returns dest. */
char *kest_strncat(char *dest, const char *src, int maxDestSize, int curDestSize, int srcSize);

/* kest_strncpy, then kest_utf8_fix_tail: a cut never leaves half a UTF-8
 * character behind. Returns dest. */
char *kest_strncpy_utf8(char *dest, const char *src, int size);

/* New copy (free it) of len characters from begin; null for a null or empty
 * str, negative arguments, begin + len beyond the text, or no memory. */
char *kest_substring(const char *str, int begin, int len);

/* ---- tokenising, replacing ---------------------------------------------- */

/* Texts this long or longer are refused by kest_tokenizeString. */
#define KEST_TOKENIZE_MAX_LEN 6095

/* Clears tokens (a created vector) and appends each delimiter-separated token
 * of string as a terminated text, trimmed if trim. Empty tokens count, so
 * "a,,b" gives "a", "", "b" and "" gives one empty token. The scan ends at
 * the first '\n', '\r' or the end of the text. 0; -1 for null arguments, a
 * text of KEST_TOKENIZE_MAX_LEN or more characters (vector untouched) or a
 * vector error. */
int kest_tokenizeString(const char *string, char delimiter, bool trim, kest_Vector *tokens);

/* Replaces every oldChar by newChar in place. 0, or -1 for null. */
int kest_replaceChar(char *string, char oldChar, char newChar);

/* Copies text into dest (destSize bytes; dest may be text itself) with every
 * occurrence of filter replaced by replacement. An empty filter matches
 * nothing. 0 on success; -1 when:
 *  - the result does not fit: dest holds it cut to destSize - 1 (logged),
 *  - no working memory: dest holds text unchanged, cut to size,
 *  - an argument is null or destSize < 1: a usable dest that is not text
 *    itself is emptied. */
int kest_copyAndReplaceString(const char *text, const char *filter, const char *replacement,
			      char *dest, int destSize);
/* The same in place; text is a buffer of textBufferSize bytes. */
int kest_replaceString(char *text, int textBufferSize, const char *filter, const char *replacement);

/* ---- MAC addresses, hexadecimal ----------------------------------------- */

/* 12 characters ("0011aabbccdd") or 17 characters (six pairs at 0-1, 3-4,
 * ..., 15-16, any separators) become "00:11:aa:bb:cc:dd", cut to len bytes;
 * 0. Other lengths up to 17 copy src unchanged (cut to len) and give -1;
 * longer texts, null arguments or len < 1 give -1 and write nothing.
 * Characters are not validated. */
int kest_string_to_mac(char *dest, const char *src, int len);

/* Finds a MAC address inside a longer text and copies it as found (cut to
 * len bytes) into dest: six pairs of hexadecimal digits joined by one
 * separator of ":-. " used throughout, or a run of exactly 12 hexadecimal
 * digits not part of a longer run. The leftmost match wins. 0, or -1 when
 * there is none (dest emptied if usable) or for bad arguments. */
int kest_find_mac_in_string(char *dest, const char *src, int len);

/* Writes "%02x " per byte into buffer (bufferLen bytes); when 5 bytes or fewer
 * of room remain, writes "......" (cut to the room) and stops. Always
 * terminated when bufferLen > 0. Returns buffer. */
char *kest_byteArrayToHexString(char *buffer, int bufferLen, const uint8_t *array,
				int arrayElemCount);

/* Writes "%02x" per byte, no separator; buffer needs 2 * count + 1 bytes.
 * Returns buffer. */
char *kest_bytesHexString(const uint8_t *array, int arrayElemCount, char *buffer);

/* Converts pairs of hexadecimal digits into bytes, (strlen + 1) / 2 of them;
 * a last single digit is a byte of its own, a non-digit ends a pair's value
 * as sscanf("%2x") would (no digit: 0). array needs that many bytes.
 * Returns the byte count, -1 for null. */
int kest_hexStringToBytes(const char *buffer, uint8_t *array);

/* ---- tests, case --------------------------------------------------------- */

bool kest_stringStartsWith(const char *stringToScan, const char *beginString);
/* True only if the FIRST occurrence of endString ends the text. */
bool kest_stringEndsWith(const char *stringToScan, const char *endString);
/* In place with the C library's case tables; null is ignored. */
void toLowerCaseString(char *string);
void toUpperCaseString(char *string);

/* ---- base64 -------------------------------------------------------------- */

/* Encoded size of srcLen bytes including the terminator. */
#define KEST_BASE64_ENCODED_SIZE(srcLen) ((((size_t)(srcLen) + 2) / 3) * 4 + 1)

/* Standard alphabet ("+/"), or with filenameSafe the file-name-safe one
 * ("-_"); only the final group is padded with "=". Writes nothing for null
 * arguments or bufferSize < KEST_BASE64_ENCODED_SIZE(srcLen). Returns the
 * encoded length, or -1 when nothing was written. */
int kest_base64Encode(const void *src, size_t srcLen, char *base64Buffer, size_t bufferSize,
		      bool filenameSafe);

/* Decodes groups of four characters into three bytes ("=" and characters
 * outside the alphabet count as 0; a last short group is completed with
 * zeros) and terminates behind the last group. Writes nothing (-1) for null
 * arguments or when ((strlen + 3) / 4) * 3 >= bufferSize. Returns the bytes
 * written before the terminator (whole groups, padding included); the
 * payload length is kest_getBase64DecodeStrLen(). */
int kest_base64Decode(const char *base64Str, void *destBuffer, size_t bufferSize,
		      bool filenameSafe);

/* Decoded payload length: n characters before the first "=" (or all) give
 * ((n * 10) / 4) * 3 / 10. 0 for null. */
size_t kest_getBase64DecodeStrLen(const char *base64Str);

/* ---- quoted-printable and Latin-1 ---------------------------------------- */

/* Bytes >= 0x80, escape bytes, or all bytes with encode_all, become escape
 * and two upper-case hex digits; a blank becomes escape "20" with
 * encode_space. Returns dest, or a constant "" for null arguments or
 * destsize < 3 * strlen(src) + 1. */
const char *encode_str_to_quoted_printable(char *dest, size_t destsize, char escape, bool encode_all,
					   bool encode_space, const char *src);

/* "=?ISO-8859-1?Q?" + every byte of src encoded + "?="; constant "" when
 * destsize < 3 * strlen(src) + 18 or for null arguments. */
const char *encode_iso8859_1_str_to_quoted_printable_hdr(char *dest, size_t destsize, char escape,
							 const char *src);

/* Copies a Latin-1 text with the German umlauts and sharp s replaced by the
 * HTML entities "&Auml;" ... "&szlig;". Constant "" for null arguments, when
 * destsize < 6 * strlen(src) + 1, or when the result (which "&szlig;" can make
 * longer than that) does not fit. */
const char *encode_iso8859_1_str_to_utf8(char *dest, size_t destsize, const char *src);

/* Decodes "=XX" (either case), drops "=" + line break (LF, CR, LF CR, CR LF)
 * and a trailing "="; any other "=" stays. A decoded carriage return ends the
 * text. escape and encode_space are accepted for symmetry and unused.
 * Returns dest, or constant "" for null arguments or
 * destsize < 3 * strlen(src) + 1. */
const char *decode_quoted_printable_to_str(char *dest, size_t destsize, char escape,
					   bool encode_space, const char *src);

/* ---- telephone data ------------------------------------------------------ */

/* Formats a call number of 9 characters or more as "(d dd dd) dd dd rest"
 * ("(%.1s %.2s %.2s) %.2s %.2s %s") into dest (destSize bytes, cut).
 * Shorter numbers are copied unchanged.
 * Returns dest; null for bad arguments. */
char *kestdb_convertToWellFormatedCallNumber(char *dest, int destSize, const char *callNumber);

/* Reads a decimal price per minute "units[.d[d]]" (one digit after the point
 * is tenths, more than two are refused) and writes the price per second with
 * three decimals ("%i.%03i"), rounded half up, into dest (cut to destSize). 0, or -1 for bad arguments or unreadable
 * input (dest emptied if usable). */
int kestdb_calcPricePerMinIntoPricePerSec(char *dest, int destSize, const char *pricePerMin);

#ifdef __cplusplus
}
#endif

#endif /* KEST_STRINGUTILS_H */
