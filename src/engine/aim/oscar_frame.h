// One OSCAR FLAP frame as the AIM and ICQ message classes hold it: the 6-byte
// header, the data, and an index of the TLV fields found in the data, with the
// accessors of the SNAC and ICBM headers and the readers and writers of the
// instant-message text layouts.
//
// The two networks differ in a few places only (where TLVs start, which ICBM
// subtypes carry texts, how texts are cut at NUL bytes, the ICQ-only layouts
// and the RTF wrapping); the frame knows which network it serves.
//
// Every offset read from the data is checked against the data actually held,
// in a wide signed type; a frame whose lengths do not add up reads as one
// without the field, and a rewrite that would not fit is refused.
#ifndef VORN_ENGINE_AIM_OSCAR_FRAME_H
#define VORN_ENGINE_AIM_OSCAR_FRAME_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class stSocket;

// FLAP channels.
constexpr int OSCAR_CHANNEL_SIGNON = 1;
constexpr int OSCAR_CHANNEL_SNAC = 2;
constexpr int OSCAR_CHANNEL_SIGNOFF = 4;

constexpr int OSCAR_HEADER_SIZE = 6;
// The data length field is 16 bits: no frame, read or rewritten, is longer.
constexpr int64_t OSCAR_MAX_DATA_LENGTH = 0xFFFF;
// The error code of a SNAC error reply that refuses a request.
constexpr unsigned OSCAR_ERROR_REQUEST_DENIED = 0x000D;

// The system's own capability, and that of another edition of it.
extern const char* const OSCAR_CAPABILITY_MARKER;      // "VORNVORNVORNVORN"
extern const char* const OSCAR_CAPABILITY_MARKER_PRO;  // "VORN_PROVORN_PRO"
// What RTF-capable ICQ clients put at the end of their channel-2 frames.
extern const char* const ICQ_RTF_CLIENT_TRAILER;

// What the text layouts found in a frame: no text (no instant message, a
// rendezvous without a text), a text that cannot be read (lengths that do not
// fit, a two-byte text that does not decode), or a text.
enum oscarTextState
{
    OSCAR_TEXT_NONE,
    OSCAR_TEXT_UNREADABLE,
    OSCAR_TEXT_READ
};

// One text of a frame as the outgoing crypt step sees it: a frame may hold
// several (one text fragment per character set, a message text in front of a
// plugin text, a TLV repeated). primary marks the one the readers give.
struct oscarTextPart
{
    oscarTextState state;  // OSCAR_TEXT_READ or OSCAR_TEXT_UNREADABLE
    std::string text;      // every byte of the text (as ReadText), when read
    const char* problem;   // why it cannot be read, when not
    bool primary;
};

// TLV type -> data offset of its value.
using oscarTlvIndex = std::unordered_map<uint16_t, int>;

class oscarFrame
{
public:
    explicit oscarFrame(bool icq);

    // "AIM: " or "ICQ: " (log lines).
    const char* Tag() const { return icq ? "ICQ: " : "AIM: "; }
    bool IsIcq() const { return icq; }

    // --- Frame ----------------------------------------------------------------

    void Reset();
    // Reads one frame; false (logged when the frame was cut short) when fewer
    // bytes than announced arrive.
    bool Read(stSocket* socket);
    // Writes header and data; false when a byte could not be written.
    bool Write(stSocket* socket);
    // A new frame of the system's own: start byte 0x2A, the channel, sequence
    // 0, the given data (at most OSCAR_MAX_DATA_LENGTH bytes), index rebuilt.
    // False (frame left without data) when the data are too long.
    bool Build(int channel, const std::string& bytes);
    // Logs the frame for the traffic dump; text is the message text, when any.
    void Dump(bool haveText, const std::string& text) const;

    int GetChannel() const { return header[1]; }
    uint16_t GetSequence() const { return sequence; }
    void SetSequence(uint16_t value);
    int GetDataLength() const { return dataLength; }
    const std::string& GetData() const { return data; }
    bool HasData() const { return !data.empty(); }
    const unsigned char* GetHeader() const { return header; }

    // --- TLVs -----------------------------------------------------------------

    bool BuildTlvIndex();
    const oscarTlvIndex& GetTlvIndex() const { return tlvIndex; }
    bool HasTlv(uint16_t type) const { return tlvIndex.count(type) != 0; }
    // Value offset of an indexed type, -1 when absent.
    int FindTlv(uint16_t type) const;
    int GetTlvLength(int64_t offset) const;
    int GetTlvEnd(int64_t offset) const;
    std::string GetTlvStringAt(int64_t offset) const;
    std::string GetTlvString(uint16_t type) const;
    // The value's first byte and its length; null when unreadable.
    const unsigned char* GetTlvValue(int64_t offset, int& length) const;
    bool ReplaceTlvValue(int64_t offset, const std::string& bytes);
    bool SetTlvString(uint16_t type, const std::string& text);

    // --- SNAC / ICBM ------------------------------------------------------------

    uint16_t GetSnacFamily() const;
    uint16_t GetSnacSubtype() const;
    bool IsSnac(uint16_t family, uint16_t subtype) const;
    // Flag bit 15: a length-prefixed block opens the body.
    bool HasSnacPrefixBlock() const;
    uint16_t GetIcbmChannel() const;
    int FindMessageDataTlv() const;
    int FindRendezvousTlv() const;
    int FindExtendedDataTlv() const;
    // The extended data block inside the rendezvous whose value starts at v,
    // its inner TLVs walked up to limit; -1 when there is none.
    int64_t FindExtendedData(int64_t v, int64_t limit) const;

    // A login reply sending the client on to the server of its session (TLV 5)
    // with its screen name (TLV 1) and cookie (TLV 6): SNAC 0x17/3, as AIM
    // clients and newer ICQ clients sign on, or the channel-4 frame of the
    // older sign-on. Either network's client may use either form.
    bool IsLoginRedirect() const;

    // The server's refusal of a client's instant message (SNAC 4/6): SNAC 4/1
    // with the message's request id and the error code "request denied", by
    // which the client shows the message as not sent. False, and the frame
    // left without data, when source is no such message.
    bool BuildIcbmRefusal(const oscarFrame& source);

    // --- Users ------------------------------------------------------------------

    bool IsPeerLeaving() const;
    // The names lower-cased (OscarLowerName), the form in which the system
    // writes them and peers compare them; they compare with each other
    // through OscarNormalizeName.
    std::string GetLocalUser() const;
    std::string GetPeerUser() const;

    // --- Texts ------------------------------------------------------------------

    // The whole text the readers give (a frame's primary text, see
    // GetTextParts): every byte of a one-byte text (a counted layout's
    // terminating NUL excluded), a two-byte text (character set 2) as UTF-8.
    // Empty unless the answer is OSCAR_TEXT_READ.
    oscarTextState ReadText(std::string& text) const;
    // Text part 0 is the visible text, part 1 the hidden control block; true
    // when the text was read.
    bool GetMessageBytes(std::string& out, int part) const;
    // Both parts at once (empty unless the text was read); while Sealing,
    // the whole text and no header block.
    oscarTextState GetHeadersAndText(std::string& headers, std::string& text) const;
    // Replaces the whole text, a two-byte text from UTF-8, and every length
    // that counts it. False, the frame unchanged and the reason logged, when
    // the frame has no text that can be read or the new one does not fit.
    bool SetMessageBytes(const std::string& text);

    // Every text of the frame, in frame order.
    std::vector<oscarTextPart> GetTextParts() const;
    // Replaces the texts of the parts given by their place in GetTextParts,
    // all at once, as SetMessageBytes does one; false (frame unchanged, the
    // reason logged) when any of them cannot be written.
    bool SetTextParts(const std::vector<std::pair<size_t, std::string>>& texts);
    // How many rewrites of its texts were refused so far: a caller that
    // cannot see every rewrite's answer can still tell whether one failed.
    unsigned GetRefusedRewrites() const { return refusedRewrites; }

    // While the outgoing crypt step of a keyed conversation runs, the text
    // reads as its visible part with no header block: the client's own
    // hidden block is not carried over (the system writes its own), so none
    // of its bytes leaves in plain. The underlayer detection before it still
    // sees the client's block.
    class Sealing
    {
    public:
        explicit Sealing(oscarFrame& f) : frame(f) { frame.sealing = true; }
        ~Sealing() { frame.sealing = false; }
        Sealing(const Sealing&) = delete;
        Sealing& operator=(const Sealing&) = delete;

    private:
        oscarFrame& frame;
    };

    // Byte helpers on the data (callers check the bounds).
    unsigned GetBE16(int64_t offset) const;
    unsigned GetLE16(int64_t offset) const;
    void PutBE16(int64_t offset, unsigned value);
    void PutLE16(int64_t offset, unsigned value);
    unsigned char& Byte(int64_t offset) { return reinterpret_cast<unsigned char&>(data[offset]); }
    unsigned char ByteAt(int64_t offset) const { return static_cast<unsigned char>(data[offset]); }
    // Replaces data[offset, offset + oldLength) by bytes, keeps the rest,
    // rebuilds the index; false (nothing changed) when the range is outside
    // the data or the result would be too long.
    bool Splice(int64_t offset, int64_t oldLength, const std::string& bytes);

private:
    // Where the text of the frame's layout lies, and the 16-bit fields that
    // count it (those of the structures around it included).
    struct TextArea
    {
        struct Counter
        {
            int64_t offset;
            bool bigEndian;
        };
        oscarTextState state = OSCAR_TEXT_UNREADABLE;
        bool primary = false;    // the text the readers give
        int64_t offset = 0;
        int64_t length = 0;
        std::string text;  // as the reader gives it
        bool counted = false;    // the layout ends the text with a NUL of its own
        bool twoByte = false;    // character set 2: UTF-16BE
        bool rtfClient = false;  // a plain text written here is wrapped in RTF
        Counter counters[4] = {};
        int counterCount = 0;
        const char* problem = "";  // why the text cannot be read

        void Counts(int64_t at, bool isBigEndian);
        oscarTextState Unreadable(const char* why)
        {
            problem = why;
            state = OSCAR_TEXT_UNREADABLE;
            return state;
        }
    };

    int64_t TlvStart() const;
    std::string Select(const std::string& text, int part) const;
    // The ICQ acknowledgement layout: the offset of the message type; false
    // when the walk leaves the data.
    bool WalkAckLayout(int64_t& typeOffset) const;
    // Finds the texts of the layout, in frame order. Every check that a
    // rewrite needs is made here, so what reads can be rewritten.
    void LocateTextAreas(std::vector<TextArea>& areas) const;
    void LocateAckAreas(std::vector<TextArea>& areas) const;
    // In the rendezvous whose value starts at r; indexed: the one the TLV
    // index holds, whose text is the primary one.
    void LocateRendezvousAreas(int64_t r, bool indexed, std::vector<TextArea>& areas) const;
    // In the message data whose value of length bytes starts at t.
    void LocateMessageDataAreas(int64_t t, int64_t length, bool indexed,
                                std::vector<TextArea>& areas) const;
    // The primary text area; OSCAR_TEXT_NONE when the frame has none.
    oscarTextState LocateText(TextArea& area) const;
    // Value offset and length of every TLV of the type, in frame order.
    std::vector<std::pair<int64_t, int64_t>> TlvsOfType(uint16_t type) const;
    // Writes the given texts (by place in areas) with all their counters in
    // one pass over the data.
    bool RewriteAreas(const std::vector<TextArea>& areas,
                      const std::vector<std::pair<size_t, std::string>>& texts);
    // The plugin text that follows a message text ending before f; end bounds
    // everything the rewrite touches.
    oscarTextState LocatePluginText(TextArea& area, int64_t f, int64_t end) const;
    // The text area found: the text the reader gives, or why there is none.
    oscarTextState TakeText(TextArea& area, int64_t offset, int64_t length, bool counted,
                            bool twoByte) const;
    bool RefuseText(const std::string& reason);

    bool icq;
    bool sealing;
    unsigned refusedRewrites;
    int dataLength;
    uint16_t sequence;
    unsigned char header[OSCAR_HEADER_SIZE];
    std::string data;
    oscarTlvIndex tlvIndex;
};

// A screen name as the system writes it (control-frame addressees, "Rcpt",
// log lines): ASCII letters lower-cased, blanks kept ("alice smith").
std::string OscarLowerName(const std::string& name);
// A screen name in the form in which names compare: without blanks, ASCII
// letters lower-cased ("Alice Smith" and "alicesmith" are one user).
std::string OscarNormalizeName(const std::string& name);

// What a client shows of a whole text: the bytes before its first NUL. What
// follows is a hidden block, the client's own or the system's.
std::string OscarVisibleText(const std::string& text);
// Whether a whole text holds anything but NULs behind its first NUL.
bool OscarHasHiddenBytes(const std::string& text);

// The RTF colour tables of a text rewritten to the one colour.
void OscarRewriteRtfColorTables(std::string& text, int color);

// Appends a 16-bit number, most significant byte first.
void OscarAppendBE16(std::string& out, size_t value);

// The data of an ICBM up to its screen name: SNAC 4/subtype with zero flags
// and request id, a zero cookie, the ICBM channel and the name; warningAndCount
// adds the zero warning level and TLV count that follow the name toward the
// client. Empty (logged under the tag) for a name longer than its one-byte
// length can say.
std::string OscarIcbmHeader(const char* tag, uint16_t subtype, uint16_t icbmChannel,
                            const std::string& name, bool warningAndCount);

#endif
