// One MSN client connection relayed to an MSN server.
//
// Every accepted connection starts as a notification-server session. It
// becomes a switchboard session when its first client line carries a cookie
// that the listener knows (SOCKS4 mode); in direct mode a notification-server
// session spawns switchboard sessions itself, each waiting on a listener of
// its own for the client's switchboard connection. A switchboard session
// follows the chat's participants, starts the key negotiation when a peer
// joins and passes the chat's messages through the encryption layer.
//
// Threads: chatSessions is shared with the switchboard sessions' threads under
// chatMutex. A switchboard session is on its parent's list from the moment it
// is tied to it until its end; while it is there the parent cannot finish
// ending (it stops and joins every session on its list first), so a
// switchboard session may use its parent for as long as it is on the list.
#ifndef VORN_ENGINE_MSN_MSN_SESSIONCONNECTION_H
#define VORN_ENGINE_MSN_MSN_SESSIONCONNECTION_H

#include <atomic>
#include <list>
#include <mutex>
#include <set>
#include <string>

#include "engine/sessionconnection.h"

class msnMessage;
class stServerSocket;

enum msnSessionKind
{
    MSN_SESSION_NOTIFICATION = 0,
    MSN_SESSION_SWITCHBOARD = 1,
    MSN_SESSION_GENERIC = 3
};

class msnSessionConnection;
// Not owning: the listener owns every session.
using msnChatSessionList = std::list<msnSessionConnection*>;

class msnSessionConnection : public seSessionConnection
{
public:
    // Seconds a spawned switchboard session waits for its client.
    enum { SWITCHBOARD_ACCEPT_TIMEOUT = 15 };
    // Invitations awaiting their "JOI"; a client that keeps inviting must not
    // grow the list without end, so beyond this the oldest is forgotten.
    enum { CALL_LIST_CAP = 256 };
    // Switchboard sessions one notification-server session spawns in direct
    // mode. Each holds a thread, a listening socket and then two connections,
    // so their number is bounded; and it is bounded apart for the two ways a
    // switchboard comes about, since anyone can send the user invitations
    // ("RNG") while only the user's client asks for chats of its own ("XFR
    // ... SB"): a stranger who fills the invitations' room, and stays in the
    // chats, must not leave the user unable to start one.
    // - The client's own requests keep the 64 places that every switchboard
    //   shared before, far above the chats one user opens.
    // - Invitations get half of that, still far above the chats one user is
    //   invited into at once. A notification session then holds at most 96
    //   switchboard sessions, half again as many as before, and no stranger
    //   can reach the own requests' part of them.
    // - Of the invitations' part, one inviter (as the server names him) holds
    //   at most a quarter, so that a single stranger who invites the user
    //   into chat after chat leaves room for the invitations of others.
    // Beyond its bound a redirect is dropped (an answer to the client's own
    // request with an error line to the client); a spawned session that finds
    // no client gives its place back after SWITCHBOARD_ACCEPT_TIMEOUT.
    enum { OWN_SWITCHBOARD_CAP = 64, INVITED_SWITCHBOARD_CAP = 32, INVITER_SWITCHBOARD_CAP = 8 };
    // The error a client is sent instead of the server's answer to its
    // request for a switchboard when the relay cannot give it one. Clients
    // take "server busy" as the failure of that request and show the chat as
    // not started, which is what happened; the word suits a condition that
    // passes once a chat ends.
    static constexpr const char* SWITCHBOARD_REFUSED_ERROR = "600";

    // A notification-server session for an accepted client.
    msnSessionConnection(seMainConnection* owner, stSocket* client);
    // A switchboard session spawned in direct mode by parent, on the parent's
    // thread: it accepts its client on listener (owned from here on) and
    // connects to address. The parent hands over what the session needs of
    // it: the local user and a sharing copy of its nickname converter (owned
    // from here on), so that the new thread never reads them across threads.
    // invitation tells a session made for an invitation from one made for
    // the client's own request: the two are bounded apart. inviter names who
    // invited the user into the chat, as the server's invitation names him.
    msnSessionConnection(seMainConnection* owner, msnSessionConnection* parent,
                         stServerSocket* listener, const std::string& address,
                         const std::string& localUser, seNickConverter* converter,
                         bool invitation, const std::string& inviter = std::string());
    ~msnSessionConnection() override;

    seAbstractMessage* CreateMessage() override;
    seParser* CreateParser() override;
    seSessionData* CreateSessionData() override;
    seNickConverter* CreateNickConverter() override;
    std::string GetServerAddress() override;
    void OnSessionStart() override;
    void OnLoop() override;
    void OnIdle() override;
    void OnSessionEnd() override;
    void OnUserNameChanged(const std::string& user) override;
    // A client text that was not forwarded gets "NAK" with its transaction
    // id when its acknowledgement mode asks to hear of a failed delivery
    // ("N", "A", "D"; not "U"), so the user learns that it did not go.
    void OnTextWithheld(seAbstractMessage* message, bool clientToServer) override;
    RelayFlags FilterMessage(seAbstractMessage* message, bool fromClient) override;
    RelayFlags CryptMessage(seAbstractMessage* message, bool fromClient) override;

    RelayFlags OnNotificationMessage(msnMessage* message, bool fromClient);
    RelayFlags OnSwitchboardMessage(msnMessage* message, bool fromClient);
    RelayFlags CryptSwitchboardMessage(seAbstractMessage* message, bool fromClient);
    // The switchboard's texts leave encrypted: it has a key, or holds its
    // texts while it waits for one.
    bool TextsLeaveEncrypted() const;
    // Sends the requests of the users who joined during the negotiation, once
    // it has finished.
    void ProcessJoinList();
    void ForwardUserNameChanged(const std::string& user);
    // Asks for a status line toward the client so that it shows the user's
    // current prefix; callable from any thread. This session's own thread
    // builds and writes the line at its next pass.
    void Main_OnUserNameChangedMessage(const std::string& user);

    // Adds a switchboard session to this notification-server session's list
    // and hands it a sharing copy of the nickname converter. False, nothing
    // added, once this session has begun to end.
    bool AddChatSession(msnSessionConnection* session);
    // Takes the session off the list; gives up without waiting once this
    // session is ending (it then stops the session and drops it itself).
    void RemoveChatSession(msnSessionConnection* session);
    // Called by the listener before it deletes this session: takes it off its
    // parent's list if it is still there.
    void DetachFromParent();

    int GetKind() const { return kind; }
    msnSessionConnection* GetParent() const { return parent.load(); }
    bool IsEnding() const { return ending.load(); }
    size_t GetChatSessionCount();
    // Of the chat list, the sessions spawned for invitations, or those
    // spawned for the client's own requests.
    size_t GetChatSessionCount(bool invitations);
    // Of the chat list, the sessions spawned for the inviter's invitations
    // (addresses compared without regard to case).
    size_t GetInviterSessionCount(const std::string& inviter);

private:
    void CloseSwitchboardListener();
    // Writes "<head> <id>\r\n" (a command or an error code) to the client;
    // nothing when the id, taken from a received line, is not a plain token
    // that fits such a line.
    void AnswerClient(const char* head, const std::string& id);
    // A switchboard redirect from the server that is not forwarded: the relay
    // step drops it, and when it answers the client's own request the client
    // is told that the request failed.
    RelayFlags RefuseRedirect(msnMessage* message);
    // Writes the status lines asked for since the last pass, each built from
    // the user's status as it stands now: the server's status lines reach the
    // client on this same thread, so a line built from an older status could
    // otherwise follow a newer "FLN" or "NLN" and undo it. A user who went
    // offline meanwhile gets no line.
    void WriteStatusLines();

    stServerSocket* switchboardListener;
    std::string switchboardAddress;
    int kind;
    // Spawned for an invitation rather than for the client's own request,
    // and whose.
    const bool invitation;
    const std::string inviter;
    // Set under chatMutex, read without it by the switchboard sessions.
    std::atomic<bool> ending;
    bool firstMessage;
    msnChatSessionList chatSessions;
    // Written by this session's thread when it is tied to or leaves its
    // parent, and by the parent or the listener under the parent's chatMutex.
    std::atomic<msnSessionConnection*> parent;
    std::mutex chatMutex;
    bool firstJoin;
    std::list<std::string> callList;
    std::list<std::string> joinList;
    // Handed over by the parent; taken by the factories.
    std::string handoverLocalUser;
    seNickConverter* handoverConverter;
    // Users whose status line is due, each once; filed by the switchboard
    // sessions' threads under statusLineMutex (innermost but for the log).
    // Only users with a known status are filed, so the nickname table's cap
    // bounds it.
    std::set<std::string> statusLineUsers;
    std::mutex statusLineMutex;
};

#endif
