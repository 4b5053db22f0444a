// Text conversions shared by every layer: base64 without padding, key numbers
// as 16 hexadecimal digits, 8-bit text to UTF-8, tag and RTF stripping.
//
// Texts are bytes (std::string carries every byte value, NUL included).
// Character classes and case folding are ASCII only, whatever the locale.
#ifndef VORN_TOOLS_TEXT_H
#define VORN_TOOLS_TEXT_H

#include <cstdint>
#include <string>

// The form in which a conversation's own texts (replacement texts, prefixes,
// custom nicks) reach the client.
enum TextFormat
{
    TEXT_FORMAT_PLAIN = 0,  // the text unchanged
    TEXT_FORMAT_UTF8 = 1    // 8-bit text converted to UTF-8
};

// Base64 with the standard alphabet and never any "=" padding.
// Returns a new zero-terminated array; the caller releases it with delete[].
// A null data pointer is read as an empty input.
char* Base64Encode(const char* data, unsigned length);
// Same encoding for a byte text.
std::string Base64Encode(const std::string& data);

// Decodes up to (not including) the first byte outside the alphabet ("=",
// blank, line end, the zero terminator, ...); the text must contain such a
// byte. A lone final character yields no byte. Returns a new array of the
// decoded bytes followed by a zero byte; the caller releases it with delete[].
// *length (when length is not null) receives the number of decoded bytes.
unsigned char* Base64Decode(const unsigned char* text, unsigned* length);
// Same decoding for a byte text; stops at the first byte outside the alphabet
// or at the end of the text, whichever comes first.
std::string Base64Decode(const std::string& text);

// Writes exactly 16 lowercase hexadecimal digits and a zero byte (17 bytes).
void UInt64ToHex(char* out, uint64_t value);
std::string UInt64ToHex(uint64_t value);

// Reads hexadecimal digits of either case; any other character counts as the
// digit 0 but keeps its place; only the last 16 characters before the first
// zero byte count. Never fails: "" gives 0.
uint64_t HexToUInt64(const std::string& text);

// TEXT_FORMAT_UTF8: ToUtf8(text, escapeBlanks); any other format: the text.
std::string EncodeText(const std::string& text, int format, bool escapeBlanks);

// Each byte of the text up to its first zero byte as one code point in UTF-8.
// With escapeBlanks every blank, tab, carriage return and line feed of the
// result becomes "%20".
std::string ToUtf8(const std::string& text, bool escapeBlanks);

// Encodes the zero-terminated text into out, writing at most outSize bytes
// (a zero byte is added only when there is room). Returns the encoded length
// counted (without the zero byte); with a null out nothing is written and the
// full encoded length is returned.
unsigned Latin1ToUtf8(char* out, const char* text, unsigned outSize);

// A UTF-16BE text (characters beyond U+FFFF as surrogate pairs) as UTF-8, NUL
// characters included; false, out unchanged, when it does not decode (an odd
// length, a lone surrogate, two low surrogates in a row).
bool Utf16BEToUtf8(const std::string& utf16, std::string& out);
// A UTF-8 text as UTF-16BE; false, out unchanged, when it is no valid UTF-8
// (an overlong form, a surrogate code point or one beyond U+10FFFF included).
bool Utf8ToUtf16BE(const std::string& utf8, std::string& out);

// Letters and digits unchanged, every other byte as "%" and two upper-case
// hexadecimal digits; stops at the first zero byte.
std::string UrlEncode(const std::string& text);

// The text without white space (blank, tab, line feed, vertical tab, form feed,
// carriage return) at either end.
std::string TrimSpace(const std::string& text);

// Replaces every occurrence of what (not empty) by with, in one pass from the
// left; replaced text is not searched again.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with);

// Whether two texts are equal when ASCII letters are folded; every other byte,
// those above 0x7f included, must match exactly.
bool EqualsNoCase(const std::string& a, const std::string& b);

// Position of the first occurrence of what in text at or after from, ASCII
// letters compared without regard to case; -1 when there is none.
int FindNoCase(const std::string& text, const std::string& what, int from);

// Replaces every span that starts with open and ends just after the first
// character of the next close (or just after open when no close follows) by
// replacement, open and close compared without regard to case. The next search
// starts one character after the start of the replaced span, so of two
// touching spans with an empty replacement the second one stays; peers' texts
// rely on this. A span that lies wholly inside the text the last replacement
// put in is left alone (replacing it would never end). An empty open changes
// nothing. Runs in time linear in the text's length.
void ReplaceTags(std::string& text, const std::string& open,
                 const std::string& close, const std::string& replacement);

// Removes "<...>" tags, then decodes "&gt;", "&lt;" and "&quot;".
void StripHtml(std::string& text);

// Converts a text starting with "{\rtf" to plain text: groups nested below the
// top level are dropped, "\par" gives "\r\n", "\tab" gives "\t", escaped
// characters are kept; any other text is left unchanged.
void RtfToText(std::string& text);
// Ends the RTF control word in word: appends its text equivalent to out and
// empties word.
void RtfEndControlWord(std::string& word, std::string& out);

// Inserts insert before the character at position; a position at or beyond the
// end appends, a negative one prepends.
void InsertText(std::string& text, int position, const std::string& insert);

#endif
