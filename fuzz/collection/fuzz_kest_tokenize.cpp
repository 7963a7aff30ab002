// Tokenising and string replacement, checked against straightforward
// std::string models of what they must produce.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "kest_stringutils.h"
#include "kest_vector.h"

namespace {

std::string trim(const std::string &s)
{
	size_t b = 0;
	size_t e = s.size();
	// The cast matters: isspace is undefined for a negative char, and bytes from 0x80 up may be
	// negative.
	while (b < e && isspace(static_cast<unsigned char>(s[b])))
		++b;
	while (e > b && isspace(static_cast<unsigned char>(s[e - 1])))
		--e;
	return s.substr(b, e - b);
}

// Models a tokenizer that reads only up to the first CR or LF and keeps empty tokens: "a,,b" with
// ',' gives "a", "" and "b", and an empty line gives one empty token. A zero delimiter makes the
// whole line one token.
std::vector<std::string> model_tokens(const std::string &text, char delim, bool trimmed)
{
	std::string line = text.substr(0, text.find_first_of("\r\n"));
	std::vector<std::string> out;
	size_t start = 0;
	for (;;) {
		size_t cut = delim != '\0' ? line.find(delim, start) : std::string::npos;
		std::string tok = line.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
		out.push_back(trimmed ? trim(tok) : tok);
		if (cut == std::string::npos)
			return out;
		start = cut + 1;
	}
}

// Replaces from left to right without rescanning inserted text, so "aaa" with "aa" to "b" gives
// "ba". An empty filter returns the text unchanged; find would otherwise match at pos forever.
std::string model_replace(const std::string &text, const std::string &from, const std::string &to)
{
	if (from.empty())
		return text;
	std::string out;
	size_t pos = 0;
	for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, pos)) {
		out.append(text, pos, p - pos);
		out += to;
		pos = p + from.size();
	}
	out.append(text, pos, std::string::npos);
	return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_quiet_logging();
	FuzzInput in(data, size);
	char delim = static_cast<char>(in.byte());
	uint8_t ctl = in.byte();
	bool trimmed = (ctl & 1) != 0;
	std::string all = in.rest();
	std::string text = all.substr(0, all.find('\0'));

	kest_Vector v{};
	if (kest_createVector(&v) != 0)
		abort();
	int rc = kest_tokenizeString(text.c_str(), delim, trimmed, &v);
	// Overlong text must be refused as a whole, with no tokens left in the vector.
	if (text.size() >= KEST_TOKENIZE_MAX_LEN) {
		if (rc != -1 || v.size != 0)
			abort();
	} else {
		std::vector<std::string> want = model_tokens(text, delim, trimmed);
		if (rc != 0 || v.size != want.size())
			abort();
		for (uint32_t i = 0; i < v.size; ++i) {
			if (want[i] != static_cast<const char *>(v.ptrArray[i]))
				abort();
		}
	}
	kest_destroyVector(&v);

	// Replacement: text, filter and replacement are the first three
	// zero-separated pieces of the input.
	std::vector<std::string> parts;
	size_t start = 0;
	for (int i = 0; i < 3; ++i) {
		size_t z = all.find('\0', start);
		parts.push_back(all.substr(start, z == std::string::npos ? std::string::npos : z - start));
		// After the last piece start sits at the end, where substr is still valid, so missing
		// pieces come out empty.
		start = z == std::string::npos ? all.size() : z + 1;
	}
	int dest_size = (ctl >> 1) % 64 + 1;
	std::string want = model_replace(parts[0], parts[1], parts[2]);
	auto *dest = static_cast<char *>(malloc(static_cast<size_t>(dest_size)));
	rc = kest_copyAndReplaceString(parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), dest,
				       dest_size);
	bool fits = want.size() < static_cast<size_t>(dest_size);
	// A result that does not fit must return -1 yet still leave its terminated prefix: "hello"
	// with dest_size 4 gives "hel".
	if (rc != (fits ? 0 : -1) || want.substr(0, static_cast<size_t>(dest_size) - 1) != dest)
		abort();
	free(dest);

	// In place, in a buffer just large enough for the text.
	std::vector<char> buf(parts[0].size() + 1 + (ctl & 7));
	memcpy(buf.data(), parts[0].c_str(), parts[0].size() + 1);
	kest_replaceString(buf.data(), static_cast<int>(buf.size()), parts[1].c_str(), parts[2].c_str());
	// Only the contents are checked here: a longer result must be cut to the buffer, with one byte
	// kept for the terminator.
	if (want.substr(0, buf.size() - 1) != buf.data())
		abort();
	return 0;
}
