// Per-user nickname records (server nick, status, client information, prefix)
// shared by all connections of one client.
//
// Copies of a converter share one table, one mutex and one holder count; the
// table lives until the last copy is gone. A converter that shares nothing
// (made from an empty one, or released) is empty: its getters answer false and
// its setters change nothing.
#ifndef VORN_ENGINE_NICKCONVERTER_H
#define VORN_ENGINE_NICKCONVERTER_H

#include <string>
#include <unordered_map>

// One user's record; all fields empty when made.
struct seNickRecord
{
    std::string status;      // status token as the server sent it
    std::string clientInfo;  // what follows the nick in the server's status line
    std::string customNick;  // a locally chosen nick (nothing writes it yet)
    std::string prefix;      // tells the user's encryption level
    std::string serverNick;  // the nick as the server sent it
};

// User name (exact bytes, case-sensitive) to record.
using seNickMap = std::unordered_map<std::string, seNickRecord>;

// Most users one table records: the server's status lines name them, so the
// table would otherwise grow with whatever the server sends.
constexpr size_t NICK_TABLE_CAP = 20000;

class seNickConverter
{
public:
    // mode: TEXT_FORMAT_PLAIN (0) reads prefixes and custom nicks as stored,
    // TEXT_FORMAT_UTF8 (1) converts them to UTF-8 with blanks as "%20".
    explicit seNickConverter(int mode);
    seNickConverter(const seNickConverter& source);
    seNickConverter& operator=(const seNickConverter& source);
    virtual ~seNickConverter();

    // Drops this converter's share; the last holder frees the table.
    void Release();
    bool IsEmpty() const { return shared == nullptr; }
    int GetMode() const { return mode; }

    // Getters: false and out unchanged without a record; otherwise out = the
    // field and true exactly when it is not empty.
    bool GetStatus(const std::string& user, std::string& out);
    bool GetClientInfo(const std::string& user, std::string& out);
    bool GetServerNick(const std::string& user, std::string& out);
    bool GetPrefix(const std::string& user, std::string& out);
    bool GetCustomNick(const std::string& user, std::string& out);
    // Prefix followed by the custom nick, when there is a custom nick.
    bool GetDecoratedNick(const std::string& user, std::string& out);

    // Setters create the record when needed; true unless the converter is empty.
    bool SetStatus(const std::string& user, const std::string& status);
    bool SetClientInfo(const std::string& user, const std::string& info);
    bool SetServerNick(const std::string& user, const std::string& nick);
    bool SetPrefix(const std::string& user, const std::string& prefix);

private:
    struct Shared;

    bool Get(const std::string& user, std::string seNickRecord::*field, bool convert,
             std::string& out);
    bool Set(const std::string& user, std::string seNickRecord::*field, const std::string& value);

    int mode;
    Shared* shared;  // table, mutex and holder count; null when empty
};

#endif
