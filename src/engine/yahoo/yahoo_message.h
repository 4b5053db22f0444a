// One YMSG packet: a 20-byte header followed by a payload of key/value pairs.
//
// Header (numbers big-endian): magic "YMSG", a version word, the payload
// length (16 bits), the service (16 bits), a status word and the session id.
// Each pair of the payload is the key in decimal ASCII, the separator C0 80,
// the value and the separator again; a key may occur several times.
//
// The system's own data rides in two places: control texts in key 63 of a
// service-77 notice behind ";VORN\r\n", and the header lines of an encrypted
// text in key 14, in front of the text, closed by a "YahooHeaderChecksum"
// line that proves the block is ours and not typed by a user.
#ifndef VORN_ENGINE_YAHOO_YAHOO_MESSAGE_H
#define VORN_ENGINE_YAHOO_YAHOO_MESSAGE_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/message.h"

// Services the module interprets.
enum yahooService
{
    YAHOO_SERVICE_LOGON = 1,
    YAHOO_SERVICE_LOGOFF = 2,
    YAHOO_SERVICE_STATUS = 3,
    YAHOO_SERVICE_MESSAGE = 6,
    YAHOO_SERVICE_CONF_INVITE = 24,
    YAHOO_SERVICE_CONF_LOGON = 25,
    YAHOO_SERVICE_CONF_LOGOFF = 27,
    YAHOO_SERVICE_CONF_ADDINVITE = 28,
    YAHOO_SERVICE_CONF_MESSAGE = 29,
    YAHOO_SERVICE_NOTIFY = 77,
    YAHOO_SERVICE_LOCAL_USER = 85,
    YAHOO_SERVICE_VISIBILITY = 197
};

constexpr unsigned YAHOO_HEADER_LENGTH = 20;
// The length field has 16 bits.
constexpr unsigned YAHOO_MAX_PAYLOAD = 65535;
// The first four bytes of every packet.
extern const char* const YAHOO_MAGIC;
// Puts the system's control data in key 63 apart from anything else there.
extern const char* const YAHOO_CONTROL_MARKER;

// One complete pair of the payload.
struct yahooKeyRecord
{
    int key;
    // Offset of the value's first byte in the payload; -1 for an empty value.
    int valueOffset;
    // Offset of the value's closing separator: where an empty value sits.
    int valueEnd;
};

// The key index, in payload order.
using yahooStringList = std::vector<yahooKeyRecord>;

class yahooMessage : public seAbstractMessage
{
public:
    yahooMessage();
    ~yahooMessage() override;

    bool Read(stSocket* socket, bool fromClient) override;
    bool Write(stSocket* socket, bool toServer) override;
    void Dump() override;
    bool IsSessionEnd() override;
    bool IsTextMessage() override;
    bool IsPeerLeaving() override;
    bool NeedsCrypt() override;
    bool GetText(std::string& text) override;
    bool SetText(const std::string& text) override;
    bool GetHeadersAndText(std::string& headers, std::string& text) override;
    bool SetHeadersAndText(const std::string& headers, const std::string& text) override;
    void StripControlHeaders() override;
    std::string GetLocalUser() override;
    std::string GetPeerUser() override;
    void BuildControlMessage(const std::string& localUser, const std::string& peer,
                             const std::string& controlText, bool flag) override;
    void BuildTextMessage(const std::string& localUser, const std::string& peer,
                          const std::string& text, bool flag) override;
    // Wraps the text in a fade tag of the level's colour.
    void Colorize(int cryptoLevel) override;
    // Yahoo conversations have no nickname converter.
    void ConvertNicks(seNickConverter* converter, bool toServer,
                      const std::string& localUser) override;

    uint16_t GetService() const { return service; }
    void SetService(uint16_t value) { service = value; }
    uint16_t GetPayloadLength() const { return payloadLength; }
    bool IsFromServer() const { return fromServer; }
    void SetFromServer(bool value) { fromServer = value; }
    // The session id: the four header bytes as on the wire, copied into the
    // word unchanged.
    uint32_t GetSessionId() const;
    void SetSessionId(uint32_t id);
    bool IsConference() const;
    std::string GetConferenceRoom() const;
    // Occurrence n of key 52 of an invitation (service 24), as sent.
    std::string GetInvitee(int n) const;
    // The local user goes invisible (packets from the client only).
    bool IsInvisibleMode() const;
    // Every contact a status packet names (each key 7, lower-cased), in order;
    // empty names are left out.
    std::vector<std::string> GetStatusContacts() const;
    // Every name the keys hold, each occurrence, lower-cased, in payload
    // order; empty names are left out.
    std::vector<std::string> GetNames(std::initializer_list<int> nameKeys) const;

    // Value of occurrence n (from 0) of the key; "" when there is none.
    std::string GetKey(int key, int n = 0) const;
    // Replaces the value of the key's first occurrence in place (an empty one
    // too), or appends the pair when the key is absent. Separators inside the
    // value are taken out. False, nothing changed, when the payload would
    // outgrow the 16-bit length field.
    bool SetKey(int key, const std::string& value);
    // The value starting at the offset, up to the next separator and its
    // first zero byte; "" without a following separator.
    std::string GetValueAt(int valueOffset) const;
    // The first separator at or after the offset; -1 when none.
    int FindSeparator(int offset) const;
    // Rebuilds the key index from the payload.
    void ParseKeys();
    // The payload is empty or ends with a whole pair.
    bool IsPayloadWhole() const { return payloadWhole; }
    // The header (length and service refreshed) followed by the payload.
    std::string BuildPacket();
    // Empties the key index and the payload.
    void Clear();
    // On a text message: key 63 := the control marker and the text.
    bool SetControlText(const std::string& text);

    const std::string& GetPayload() const { return payload; }
    const yahooStringList& GetKeys() const { return keys; }
    const unsigned char* GetHeader() const { return header; }
    // Replaces the whole payload (tests and builders); false when too long.
    bool SetPayload(const std::string& bytes);

    // The standard CRC-32 (the one of zlib and PNG) of the bytes.
    static uint32_t Checksum(const std::string& bytes);

private:
    // Number of pairs of the key.
    int CountKey(int key) const;
    // The text (key 14): a client's whole, a server's up to its first NUL.
    std::string GetTextKey() const;
    // A text message whose text part is one key 14 at most (a packet with
    // several cannot have each of them encrypted), and from the client a
    // payload of whole pairs: otherwise it has no readable text.
    bool HasReadableText();
    void StartBuilt(uint16_t builtService, const unsigned char status[4]);
    void AppendKey(int key, const std::string& value);

    bool fromServer;
    uint16_t payloadLength;
    uint16_t service;
    unsigned char header[YAHOO_HEADER_LENGTH];
    std::string payload;
    yahooStringList keys;
    // The payload is empty or ends with the separator that closes a value.
    bool payloadWhole;
};

#endif
