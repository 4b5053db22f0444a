// Helpers for MIME-like texts: header lines "Name: value\r\n", an empty line,
// then a body. Used to build and read control messages, negotiation messages
// and several network payloads, so their separators and matching rules are
// part of the protocol.
//
// Header names match byte for byte (case matters). A name is a key with ":"
// appended unless it already holds a ":" ("KeyNum:" and "KeyNum" both work).
// A header counts only at the start of a line ("\n" before it suffices) and
// before the first "\r\n\r\n". Positions are byte indexes from 0.
#ifndef VORN_TOOLS_MIME_H
#define VORN_TOOLS_MIME_H

#include <string>

// Position of the header's value, or -1 when the header is absent. The value
// starts after the key, one more ":" when present and then one blank when
// present. Stores the position of the header line's start into lineStart
// when given.
int FindMimeHeader(const std::string& text, const std::string& name,
                   int* lineStart = nullptr);

// The header's value up to the next "\r\n" (or the end of the text); "" when
// the header is absent.
std::string GetMimeHeader(const std::string& text, const std::string& name);

// Replaces the header's value (up to the next "\r\n"). False, text unchanged,
// when the header is absent or no "\r\n" ends its value.
bool SetMimeHeader(std::string& text, const std::string& name,
                   const std::string& value);

// Removes the header's whole line, "\r\n" included. Nothing happens when the
// header is absent or no "\r\n" ends its value.
void RemoveMimeHeader(std::string& text, const std::string& name);

// Appends line + "\r\n" as the last header line (a header of the same name is
// not replaced). False, text unchanged, when the text has no "\r\n\r\n".
bool AddMimeHeader(std::string& text, const std::string& line);

// Everything after the first "\r\n\r\n"; "" when there is none or the body is
// exactly "\r\n".
std::string GetMimeBody(const std::string& text);

// Keeps everything up to and including the first "\r\n\r\n" and puts body
// after it. False, text unchanged, when the text has no "\r\n\r\n".
bool SetMimeBody(std::string& text, const std::string& body);

// Position just after "name=", where name stands at the start of the text or
// after a ";" and optional blanks; -1 when absent.
int FindMimeParameter(const std::string& text, const std::string& name);

// The parameter's value up to the first "\r\n", blank or ";" (or the end of
// the text); "" when absent.
std::string GetMimeParameter(const std::string& text, const std::string& name);

// Replaces the value of the parameter name inside the value of header.
// False, text unchanged, when the header or the parameter is absent or no
// "\r\n", blank or ";" ends the parameter's value.
bool SetMimeHeaderParameter(std::string& text, const std::string& header,
                            const std::string& name, const std::string& value);

#endif
