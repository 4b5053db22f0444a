// Byte-level pieces of the MSN wire format that do not need a message object:
// tokens of a command line, the payload length token, host:port addresses and
// the binary frame of peer-to-peer payloads.
//
// Lines, tokens and payloads are bytes (std::string may hold any byte value).
#ifndef VORN_ENGINE_MSN_MSN_PROTOCOL_H
#define VORN_ENGINE_MSN_MSN_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>

// Longest command line the MSN reader accepts, its "\r\n" included. Real
// command lines (status lines with client objects, policy lines) stay far
// below it; a longer line is refused as a whole instead of being taken as two
// commands.
constexpr size_t MSN_MAX_LINE_LENGTH = 16384;

// Largest payload an "MSG" or "QRY" line may announce. Clients and servers send
// a few KiB at most; a larger length is refused before anything is allocated.
constexpr int MSN_MAX_PAYLOAD_LENGTH = 65536;

// Token number index of a command line: the pieces between single blanks
// (two blanks in a row make an empty token); the last token runs to the end of
// the line, trailing blanks, tabs, "\r" and "\n" removed. "" when the line has
// fewer tokens.
std::string GetLineParam(const std::string& line, int index);

// Replaces token number index of the line by value. A token followed by a
// blank is replaced in place; the last token is replaced together with the
// rest of the line, which then ends with value and "\r\n". Nothing happens
// when the token does not exist.
void SetLineParam(std::string& line, int index, const std::string& value);

// Reads a decimal length the way the line format writes it: leading white
// space skipped, an optional sign, then digits up to the first other byte;
// no digits read as 0. The value saturates instead of overflowing: anything
// beyond the int range comes back as INT_MAX or INT_MIN.
int ParseMsnLength(const std::string& token);

// True for a line shaped as a command: three upper-case letters or digits,
// then a blank or the line's end. A line that is not means the reader has
// lost the message framing (a payload longer than its length token said).
bool IsCommandShaped(const std::string& line);

// True for a line shaped as a command that a client sends on a switchboard:
// the login ("USR", "ANS"), an invitation ("CAL") or a message ("MSG"), each
// with a transaction id of digits, or a session end ("BYE", "OUT", "OTH",
// "SSD") standing alone. Any other line read from a client there is the tail
// of a payload longer than its length token said, however much it looks like
// a command ("BTW the code is 4711", "OUT of ideas").
//
// A session end with words after it is refused as well: the switchboard ends
// either way, and refused it cannot carry the words to the server.
bool IsClientSwitchboardCommand(const std::string& line);

// True for "host:port": a non-empty host without a colon or blank, one colon,
// then 1 to 5 decimal digits worth at most 65535.
bool IsHostPortAddress(const std::string& text);

// Lower-cases the ASCII letters of the text in place; other bytes stay.
void MsnLowerCase(std::string& text);

// The peer-to-peer frame that follows the header block of an
// "application/x-msnmsgrp2p" message: a 48-byte header, the data, a 4-byte
// footer. Numbers are unsigned 32-bit little-endian.
constexpr size_t MSN_P2P_HEADER_SIZE = 48;
constexpr size_t MSN_P2P_FOOTER_SIZE = 4;
constexpr size_t MSN_P2P_SESSION_ID_OFFSET = 0;
constexpr size_t MSN_P2P_TOTAL_SIZE_OFFSET = 16;  // low 32 bits of the total data size
constexpr size_t MSN_P2P_LENGTH_OFFSET = 24;      // data bytes in this frame

uint32_t ReadLE32(const unsigned char* p);
void WriteLE32(unsigned char* p, uint32_t value);

// True when the body of `size` bytes is a whole frame: exactly its length word
// plus 52 bytes. The comparison cannot wrap: a huge length word never matches.
// dataLength receives the length word when given.
bool IsValidP2PFrame(const unsigned char* body, size_t size, uint32_t* dataLength = nullptr);

// A new frame made of the valid frame `body`'s header with its size words
// adjusted to the new data (total size += new length - old length, modulo
// 2^32; length word := new length), the data, then the old footer. The
// caller has checked the frame with IsValidP2PFrame.
std::string RebuildP2PFrame(const unsigned char* body, size_t size, const unsigned char* data,
                            size_t dataLength);

#endif
