// An owned byte array of known length: raw protocol data that may hold zero
// bytes and carries no terminator (message bodies, command payloads, lists of
// NUL-separated names).
#ifndef VORN_TOOLS_DATABUFFER_H
#define VORN_TOOLS_DATABUFFER_H

#include <cstdint>
#include <string>

class stDataBuffer
{
public:
    // Empty, without array.
    stDataBuffer();
    stDataBuffer(const stDataBuffer& other);
    // size bytes whose values are not set.
    explicit stDataBuffer(unsigned size);
    // The bytes of the zero-terminated text; empty and without array for null.
    stDataBuffer(const char* text);
    // All bytes of the text, zero bytes included.
    stDataBuffer(const std::string& bytes);
    // copy true: a copy of size bytes of data (zero bytes when data is null).
    // copy false: adopts data, which must come from new[] (as the arrays of
    // Base64Decode do); empty when data is null.
    stDataBuffer(void* data, unsigned size, bool copy);
    virtual ~stDataBuffer();

    stDataBuffer& operator=(const stDataBuffer& other);
    stDataBuffer& operator=(const char* text);
    stDataBuffer& operator=(const std::string& bytes);
    // Appends other's bytes (appending a buffer to itself doubles it).
    stDataBuffer& operator+=(const stDataBuffer& other);
    stDataBuffer operator+(const stDataBuffer& other) const;

    // Clear, then as the constructor with the same arguments.
    void Set(void* data, unsigned size, bool copy);
    // Clear, then the bytes of the text (empty for null).
    void SetString(const char* text);
    void SetString(const std::string& bytes);
    // The contents become size zero bytes.
    void Allocate(unsigned size);
    // Releases the array: empty, without array.
    void Clear();

    unsigned char* GetData() const { return data; }
    unsigned GetLength() const { return length; }
    bool IsEmpty() const { return length == 0; }

    // Extraction from the left; each removes what it returns. A request that
    // cannot be met returns an empty result and leaves the buffer unchanged.
    // Drops the first n bytes (all of them when n >= length).
    void RemoveLeft(unsigned n);
    // The first n bytes as a new buffer.
    stDataBuffer ExtractLeft(unsigned n);
    // The first n bytes as a text of exactly n bytes.
    std::string ExtractString(unsigned n);
    // Everything up to and including the first "\r\n".
    std::string ExtractLine();
    // The bytes before the first zero byte; the zero byte is removed too.
    std::string ExtractCString();

    // All bytes as a text, zero bytes included.
    std::string ToString() const;

    // The MIME-like split at the first "\r\n\r\n", searched only before the
    // first zero byte. The header block includes the "\r\n\r\n"; "" when none.
    std::string GetHeader() const;
    // The bytes after the header block; empty when there is none.
    stDataBuffer GetBody() const;
    // The contents become header (up to its first zero byte; it must end with
    // its own "\r\n\r\n") followed by the current body.
    void SetHeader(const std::string& header);
    // Replaces the body; a "Content-Length" header with a non-empty value is
    // rewritten to the new body's length. Without a header block the header
    // block becomes "\r\n".
    void SetBody(const stDataBuffer& body);

private:
    // Replaces the array by a new one of size bytes copied from src (or zero
    // bytes when src is null); safe when src points into the current array.
    void Replace(const void* src, unsigned size);

    uint32_t length;
    unsigned char* data;
};

#endif
