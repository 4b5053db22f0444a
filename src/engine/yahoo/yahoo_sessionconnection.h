// One relayed Yahoo client connection.
//
// A Yahoo client talks with many peers and conference rooms over one server
// connection, so besides the engine's own conversation the connection keeps a
// table of conversations by conversation id: "local | peer" for a one-to-one
// conversation, the room for a conference. Every packet that carries text or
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
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/sessionconnection.h"
#include "engine/yahoo/yahoo_sessiondata.h"

class yahooMessage;

// Seconds without a crypt step after which a one-to-one conversation ends.
constexpr int YAHOO_IDLE_TIMEOUT = 300;
// Most conversations one connection keeps; packets of further conversations
// are relayed without the encryption layer.
constexpr size_t YAHOO_MAX_CONVERSATIONS = 512;
// Most participants a peer's list of conference users may bring in.
constexpr int YAHOO_MAX_CONFERENCE_USERS = 200;

// Conversations by id (case-sensitive); the connection owns them.
using yahooSessionDataHashMap = std::unordered_map<std::string, yahooSessionData*>;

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
    yahooSessionData* GetConversation(yahooMessage* message);
    // Called with the control data of every text packet; accepts every block.
    int AcceptControlHeaders(yahooMessage* message, const std::string& headers);

    size_t GetConversationCount() const { return conversations.size(); }
    // The conversation of an id, or null.
    yahooSessionData* FindConversation(const std::string& id) const;
    uint32_t GetSessionId() const { return sessionId; }
    const yahooSplitReassembler& GetReassembler() const { return reassembler; }

protected:
    // Removes the conversation's entry, lets its held texts go (unless a
    // negotiation text they need still waits) and deletes it; it sends no
    // control text afterwards. sayGoodbye: the peer stays signed on, so a
    // keyed conversation says "SessionClosed", and goes once that has left.
    void RemoveConversation(const std::string& id, bool sayGoodbye = false);
    // Sends the control texts whose time has come, of the ended
    // conversations first.
    void SendDueControlTexts();
    void DeleteAllConversations();
    // Once the server has named the local user, gives the name to the
    // conversations made before.
    void AdoptLocalUser();
    // The existing conversation a packet belongs to, or null; makes none.
    yahooSessionData* FindConversationOf(yahooMessage* message);
    // Relays a packet of a conversation whose layer the client runs itself
    // as it came.
    RelayFlags PassUntouched(yahooSessionData* c, yahooMessage* message, bool fromClient);
    // A control text that is a piece of a split one.
    static bool IsControlPiece(yahooMessage* message);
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
    yahooSplitReassembler reassembler;
    // The conversations made before the local user was known have its name.
    bool localUserAdopted;
};

#endif
