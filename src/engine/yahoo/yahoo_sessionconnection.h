// One relayed Yahoo client connection.
//
// A Yahoo client talks with many peers and conference rooms over one server
// connection, so besides the engine's own conversation the connection keeps a
// table of conversations by conversation id: "local | peer" for a one-to-one
// conversation, the room for a conference, kept apart by kind. Only the
// local user's client makes a room. Every packet that carries text or
// ends a conversation is run through the encryption layer on its own
// conversation. Conference invitations, joins and departures are followed so
// that every participant who joins is asked to encrypt, and one-to-one
// conversations that stay silent for 300 seconds are dropped.
//
// Everything here runs on the connection's session thread.
#ifndef VORN_ENGINE_YAHOO_YAHOO_SESSIONCONNECTION_H
#define VORN_ENGINE_YAHOO_YAHOO_SESSIONCONNECTION_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "engine/sessionconnection.h"
#include "engine/yahoo/yahoo_sessiondata.h"

class yahooMessage;

// Seconds without a crypt step after which a one-to-one conversation ends.
constexpr int YAHOO_IDLE_TIMEOUT = 300;
// Most conversations one connection keeps. A further one takes the place of
// the conversation used longest ago among those that can give way (a
// stranger's that holds nothing); when none can, the client's texts of
// further conversations are withheld, the server's relayed as they come.
constexpr size_t YAHOO_MAX_CONVERSATIONS = 512;
// Most participants a peer's list of conference users may bring in.
constexpr int YAHOO_MAX_CONFERENCE_USERS = 200;

// A conversation's place in the table: its id (case-sensitive) and its kind.
// A room's name is whatever the sender of a conference packet chose, so a
// room and a one-to-one conversation never share a place, whatever the room
// is called.
struct yahooConversationKey
{
    bool conference;
    std::string id;

    bool operator==(const yahooConversationKey& other) const
    {
        return conference == other.conference && id == other.id;
    }
};

struct yahooConversationKeyHash
{
    size_t operator()(const yahooConversationKey& key) const
    {
        return std::hash<std::string>()(key.id) ^ (key.conference ? 0x9e3779b9u : 0u);
    }
};

// Conversations by place; the connection owns them.
using yahooSessionDataHashMap =
    std::unordered_map<yahooConversationKey, yahooSessionData*, yahooConversationKeyHash>;

class yahooSessionConnection : public seSessionConnection
{
public:
    yahooSessionConnection(seMainConnection* owner, stSocket* client);
    ~yahooSessionConnection() override;

    seAbstractMessage* CreateMessage() override;
    seParser* CreateParser() override;
    seSessionData* CreateSessionData() override;
    seNickConverter* CreateNickConverter() override;
    std::string GetServerAddress() override;
    void OnLoop() override;
    void OnIdle() override;
    void OnSessionEnd() override;
    RelayFlags FilterMessage(seAbstractMessage* message, bool fromClient) override;
    RelayFlags CryptMessage(seAbstractMessage* message, bool fromClient) override;

    // Finds, creates, updates or removes the packet's conversation; null when
    // the packet belongs to none (or its conversation was just removed).
    // full, when given, tells that the packet would have made a conversation
    // but the table has no room for it (said in the log).
    yahooSessionData* GetConversation(yahooMessage* message, bool* full = nullptr);
    // Called with the control data of every text packet; accepts every block.
    int AcceptControlHeaders(yahooMessage* message, const std::string& headers);

    size_t GetConversationCount() const { return conversations.size(); }
    // The one-to-one conversation of an id ("local | peer"), or null.
    yahooSessionData* FindConversation(const std::string& id) const;
    // The conference of a room, or null.
    yahooSessionData* FindConference(const std::string& room) const;
    uint32_t GetSessionId() const { return sessionId; }

    // The bytes of the control packets that wait to leave, in all of the
    // session's conversations: a text is taken only while they stay within
    // YAHOO_MAX_WAITING_CONTROL_BYTES, and, unless it is one of the user's
    // own conversations (own), outside the last YAHOO_RESERVED_CONTROL_BYTES.
    bool ReserveControlBytes(size_t bytes, bool own);
    void ReleaseControlBytes(size_t bytes);
    size_t GetWaitingControlBytes() const { return waitingControlBytes; }
    const yahooSplitReassembler& GetReassembler() const { return reassembler; }
    const yahooInvitations& GetInvitations() const { return invitations; }

protected:
    // Removes the conversation's entry, lets its held texts go (unless a
    // negotiation text they need still waits) and deletes it; it sends no
    // control text afterwards. sayGoodbye: the peer stays signed on, so a
    // keyed conversation says "SessionClosed", and goes once that has left.
    void RemoveConversation(const yahooConversationKey& key, bool sayGoodbye = false);
    // Removes the conversation used longest ago among those that can give
    // way, for the new one of peer (id); false when there is none.
    bool MakeRoom(const std::string& peer, const std::string& id);
    // Sends the control texts whose time has come, of the ended
    // conversations first.
    void SendDueControlTexts();
    void DeleteAllConversations();
    // Once the server has named the local user, gives the name to the
    // conversations made before.
    void AdoptLocalUser();
    // The existing conversation a packet belongs to, or null; makes none.
    yahooSessionData* FindConversationOf(yahooMessage* message);
    // The place a packet names in the table: its "VornConfID" (confId, ""
    // without), else its room, else the local user and the peer. False for
    // a conference packet without a room.
    static bool KeyOf(yahooMessage* message, const std::string& confId, const std::string& local,
                      const std::string& peer, yahooConversationKey& key);
    // Relays a packet of a conversation whose layer the client runs itself
    // as it came.
    RelayFlags PassUntouched(yahooSessionData* c, yahooMessage* message, bool fromClient);
    // Notes the server's invitation of the local user into a room.
    void NoteInvitation(yahooMessage* message);
    // A control text that is a piece of a split one.
    static bool IsControlPiece(yahooMessage* message);
    // A text packet whose text a peer's relay encrypted (a proven header
    // block with "Via" and a key number).
    static bool IsSealedText(yahooMessage* message);
    // A text packet of the client that carries its own control text.
    static bool IsClientControlText(yahooMessage* message);
    // Joins a piece of a split control text from the server with the pieces
    // before it. Answers whether the packet may go on to the crypt step (it is
    // no piece, or it completed its text, which it now carries whole).
    bool ReassembleControlText(yahooMessage* message);

    yahooSessionDataHashMap conversations;
    // Removed conversations whose last control texts wait their turn, oldest
    // first.
    std::deque<std::unique_ptr<yahooSessionData>> closing;
    uint32_t sessionId;
    size_t waitingControlBytes;
    yahooSplitReassembler reassembler;
    yahooInvitations invitations;
    // The rooms whose key went when the user went invisible, until the
    // client makes them again (see yahooSessionData::keyLost).
    std::set<std::string> roomsThatLostTheirKey;
    // The conversations made before the local user was known have its name.
    bool localUserAdopted;
    // Counts the uses of conversations, for their lastUse.
    uint64_t uses;
};

#endif
