/*
 * Keeps an owned byte array and its length, and changes it only by building a new array before
 * releasing the old one, mostly through Replace, so the source bytes may lie inside the buffer
 * itself. The extraction methods copy or read the front bytes and then call RemoveLeft, which
 * reallocates the rest. The header and body methods split the bytes with HeaderBlockEnd, and
 * SetBody uses the MIME helpers to keep a "Content-Length" header in step with the new body.
 */
#include "tools/databuffer.h"

#include <cstring>

#include "tools/mime.h"

namespace
{
// Position of the header block's end ("\r\n\r\n" included) in the bytes
// before the first zero byte, or 0 when there is none.
size_t HeaderBlockEnd(const unsigned char* data, uint32_t length)
{
    if (!data)
        return 0;
    // For "A: b\r\n\r\nbody" the match is at index 4 and 8 is returned; for "A:\0\r\n\r\n" the
    // zero byte at index 2 limits the search to 2 bytes and 0 is returned.
    const void* zero = memchr(data, 0, length);
    const size_t limit = zero ? static_cast<const unsigned char*>(zero) - data : length;
    // Written as i + 4 <= limit rather than i <= limit - 4, so a limit below 4 cannot wrap around
    // and read past the data.
    for (size_t i = 0; i + 4 <= limit; ++i)
        if (memcmp(data + i, "\r\n\r\n", 4) == 0)
            return i + 4;
    return 0;
}
}  // namespace

stDataBuffer::stDataBuffer() : length(0), data(nullptr)
{
}

// A source without an array leaves this one without an array; a source with a zero-length array
// gives a zero-length array.
stDataBuffer::stDataBuffer(const stDataBuffer& other) : length(0), data(nullptr)
{
    if (other.data)
        Replace(other.data, other.length);
}

// The bytes are zeroed although callers must not rely on their values: a
// buffer that is sent before being filled then leaks no old heap contents.
stDataBuffer::stDataBuffer(unsigned size) : length(size), data(new unsigned char[size]())
{
}

stDataBuffer::stDataBuffer(const char* text) : length(0), data(nullptr)
{
    SetString(text);
}

stDataBuffer::stDataBuffer(const std::string& bytes) : length(0), data(nullptr)
{
    SetString(bytes);
}

stDataBuffer::stDataBuffer(void* data, unsigned size, bool copy) : length(0), data(nullptr)
{
    Set(data, size, copy);
}

stDataBuffer::~stDataBuffer()
{
    delete[] data;
}

void stDataBuffer::Replace(const void* src, unsigned size)
{
    // The new array is filled before the old one is released, so src may
    // point into the current contents (assignment to itself, appending to
    // itself, setting from its own bytes).
    unsigned char* fresh = new unsigned char[size];
    if (src)
        memcpy(fresh, src, size);
    else
        memset(fresh, 0, size);
    delete[] data;
    data = fresh;
    length = size;
}

stDataBuffer& stDataBuffer::operator=(const stDataBuffer& other)
{
    if (this == &other)
        return *this;
    // A source without an array leaves this buffer without one as well, so GetData then returns
    // null.
    if (other.data)
        Replace(other.data, other.length);
    else
        Clear();
    return *this;
}

stDataBuffer& stDataBuffer::operator=(const char* text)
{
    SetString(text);
    return *this;
}

stDataBuffer& stDataBuffer::operator=(const std::string& bytes)
{
    SetString(bytes);
    return *this;
}

stDataBuffer& stDataBuffer::operator+=(const stDataBuffer& other)
{
    if (other.length == 0)
        return *this;
    // Read before any member changes, so appending the buffer to itself uses the original length
    // on both sides.
    const uint32_t otherLength = other.length;
    // Summed in 64 bits: 4,000,000,000 + 300,000,000 exceeds UINT32_MAX, so the buffer stays as it
    // is instead of wrapping to a short length.
    const uint64_t total = static_cast<uint64_t>(length) + otherLength;
    if (total > UINT32_MAX)
        return *this;  // cannot be held; the buffer keeps what it has
    unsigned char* fresh = new unsigned char[total];
    if (length)
        memcpy(fresh, data, length);
    // other may be this buffer: its bytes are still in the old array.
    memcpy(fresh + length, other.data, otherLength);
    delete[] data;
    data = fresh;
    length = static_cast<uint32_t>(total);
    return *this;
}

stDataBuffer stDataBuffer::operator+(const stDataBuffer& other) const
{
    // Works on a copy, so neither operand changes.
    stDataBuffer result(*this);
    result += other;
    return result;
}

void stDataBuffer::Set(void* data, unsigned size, bool copy)
{
    if (copy)
    {
        Replace(data, size);
        return;
    }
    if (data == this->data)
    {
        // Adopting its own array: releasing it first would leave it dangling.
        length = data ? size : 0;
        return;
    }
    // With null data the buffer ends without an array and size is ignored.
    Clear();
    if (data)
    {
        this->data = static_cast<unsigned char*>(data);
        length = size;
    }
}

void stDataBuffer::SetString(const char* text)
{
    if (!text)
    {
        Clear();
        return;
    }
    // strlen stops at the first zero byte, so only the bytes before it are stored.
    Replace(text, static_cast<unsigned>(strlen(text)));
}

void stDataBuffer::SetString(const std::string& bytes)
{
    Replace(bytes.data(), static_cast<unsigned>(bytes.size()));
}

void stDataBuffer::Allocate(unsigned size)
{
    Replace(nullptr, size);
}

void stDataBuffer::Clear()
{
    delete[] data;
    data = nullptr;
    length = 0;
}

void stDataBuffer::RemoveLeft(unsigned n)
{
    if (!data)
        return;
    // The buffer then keeps a zero-length array rather than no array, so GetData stays non-null.
    if (n >= length)
    {
        Replace(nullptr, 0);
        return;
    }
    Replace(data + n, length - n);
}

stDataBuffer stDataBuffer::ExtractLeft(unsigned n)
{
    stDataBuffer result;
    // n equal to length is allowed and takes everything; n of 0 returns an empty buffer and leaves
    // the contents unchanged.
    if (!data || n > length)
        return result;
    result.Replace(data, n);
    RemoveLeft(n);
    return result;
}

std::string stDataBuffer::ExtractString(unsigned n)
{
    if (!data || n > length)
        return std::string();
    std::string result(reinterpret_cast<const char*>(data), n);
    RemoveLeft(n);
    return result;
}

std::string stDataBuffer::ExtractLine()
{
    if (!data)
        return std::string();
    // For "ab\r\ncd" the pair is found at i = 2, so "ab\r\n" is returned and "cd" stays; without
    // any "\r\n" nothing is removed.
    for (uint32_t i = 0; i + 1 < length; ++i)
    {
        if (data[i] == '\r' && data[i + 1] == '\n')
            return ExtractString(i + 2);
    }
    return std::string();
}

std::string stDataBuffer::ExtractCString()
{
    if (!data)
        return std::string();
    const void* zero = memchr(data, 0, length);
    if (!zero)
        return std::string();
    // n counts the bytes before the zero and RemoveLeft(n + 1) also drops the zero: "ab\0cd" gives
    // "ab" and leaves "cd".
    const unsigned n = static_cast<unsigned>(static_cast<const unsigned char*>(zero) - data);
    std::string result(reinterpret_cast<const char*>(data), n);
    RemoveLeft(n + 1);
    return result;
}

std::string stDataBuffer::ToString() const
{
    if (!data || length == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(data), length);
}

std::string stDataBuffer::GetHeader() const
{
    const size_t end = HeaderBlockEnd(data, length);
    if (end == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(data), end);
}

stDataBuffer stDataBuffer::GetBody() const
{
    stDataBuffer body;
    const size_t end = HeaderBlockEnd(data, length);
    // end never exceeds length, so the subtraction cannot wrap.
    if (end)
        body.Replace(data + end, static_cast<unsigned>(length - end));
    return body;
}

void stDataBuffer::SetHeader(const std::string& header)
{
    // The body is copied out first because the old array is released below; without a header block
    // the body is empty, so the old contents are dropped entirely.
    const stDataBuffer body = GetBody();
    const size_t headerLength = strnlen(header.c_str(), header.size());
    const uint64_t total = headerLength + static_cast<uint64_t>(body.length);
    if (total > UINT32_MAX)
        return;
    unsigned char* fresh = new unsigned char[total];
    memcpy(fresh, header.data(), headerLength);
    if (body.length)
        memcpy(fresh + headerLength, body.data, body.length);
    delete[] data;
    data = fresh;
    length = static_cast<uint32_t>(total);
}

void stDataBuffer::SetBody(const stDataBuffer& body)
{
    std::string header = GetHeader();
    // A buffer without a header block gets a bare "\r\n" in front, so the header lookup below
    // finds nothing there.
    if (header.empty())
        header = "\r\n";
    // An absent header and an empty value both give "" and are left alone; a present one is
    // rewritten, for example to "Content-Length: 42" for a 42-byte body.
    if (!GetMimeHeader(header, "Content-Length").empty())
        SetMimeHeader(header, "Content-Length", std::to_string(body.length));
    const uint64_t total = header.size() + static_cast<uint64_t>(body.length);
    if (total > UINT32_MAX)
        return;
    unsigned char* fresh = new unsigned char[total];
    memcpy(fresh, header.data(), header.size());
    // body may be this buffer: its bytes are still in the old array.
    if (body.length)
        memcpy(fresh + header.size(), body.data, body.length);
    delete[] data;
    data = fresh;
    length = static_cast<uint32_t>(total);
}
