// One Yahoo conversation (a one-to-one conversation or a conference), the
// joining of control texts that arrive cut into pieces, and the invitations
// into rooms the local user has not joined yet.
//
// Yahoo notices are meant for short texts, so every control text of a
// conversation goes through SendRequest, which tags a conference's texts with
// its room (and a group request with the participants), cuts texts longer than
// 900 characters into numbered pieces and makes each piece a control packet to
// the text's recipient or, without one, to every participant. The texts are
// spaced on the wire: they wait their turn in the conversation, and the
// session sends them when their time comes (SendDueControlTexts) while it goes
// on relaying.
#ifndef VORN_ENGINE_YAHOO_YAHOO_SESSIONDATA_H
#define VORN_ENGINE_YAHOO_YAHOO_SESSIONDATA_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/sessiondata.h"
#include "tools/timeout.h"

class yahooMessage;
class yahooSessionConnection;

// Most characters of a control text per packet.
constexpr size_t YAHOO_PIECE_LENGTH = 900;
// Most names an invite or join list keeps.
constexpr size_t YAHOO_MAX_LIST_NAMES = 100;
// Milliseconds a control text waits when the previous one left less than a
// second ago.
constexpr int YAHOO_THROTTLE_PAUSE_MS = 500;
// Most control texts a conversation keeps waiting for their turn: a full join
// list and what its negotiation says besides. A peer that makes the
// negotiator talk without pause cannot grow it further.
constexpr size_t YAHOO_MAX_WAITING_TEXTS = 128;
// Most bytes of control packets waiting to leave across all conversations of
// one session: peers that make many conversations talk at once cannot grow
// the session's memory further.
constexpr size_t YAHOO_MAX_WAITING_CONTROL_BYTES = 1024 * 1024;
// The part of that bound that only the control texts of the user's own
// conversations (those the local client took part in) may take: answers to
// what other users send can never fill it, so the user's own key requests
// and negotiations always find room.
constexpr size_t YAHOO_RESERVED_CONTROL_BYTES = 512 * 1024;

class yahooSessionData : public seSessionData
{
public:
    // owner may be null; localName may be null. The pacing timer starts now.
    yahooSessionData(yahooSessionConnection* owner, const char* localName);
    ~yahooSessionData() override;

    // Tags and cuts the control text into packets that wait their turn;
    // false when too many texts wait already in the conversation, or too
    // many bytes in the session (the text is dropped, logged). A text the
    // negotiation needs that is dropped so makes the conversation withhold
    // its texts (WithholdsTexts).
    bool SendRequest(const std::string& controlText, bool flag) override;
    // A text of the negotiator: sent like the others, but while the
    // negotiation is not finished the conversation's texts must not overtake
    // it (HoldsTextsBack).
    bool ForwardRequest(const std::string& request) override;
    // Sends, in order, the waiting texts whose time has come: a text that
    // follows the previous one of this conversation (or its creation) within
    // a second leaves half a second after its turn came. Records when the
    // next one's time comes, for the session's wait. False when a packet
    // could not be written (the rest of its text is then not sent).
    bool SendDueControlTexts();
    bool HasWaitingControlTexts() const { return !waiting.empty(); }
    // A negotiation text sent before the negotiation finished still waits.
    // The peer reads texts sealed with the new key only once that text has
    // reached it, so the user's texts must wait behind it.
    bool HoldsTextsBack() const { return waitingNegotiation != 0; }
    // An answer to a request of name ("CryptoReply" or "CipherNotAvailable"
    // to a key request, "StateReply" to a "StateRequest") still waits its
    // turn.
    bool AnswerWaits(const std::string& name) const;
    // A text the negotiation needed could not be sent, and no key exists:
    // the negotiation cannot end in a key, so the client's texts must not
    // leave in plain when the wait for it runs out. They are withheld.
    bool WithholdsTexts() const { return withholding && currentKeyNum == 0 && finished != 1; }
    // Drops what is left of the broken negotiation and gets ready for a
    // fresh one: the client's next text sends a new request. While that
    // cannot go either, the conversation goes on withholding its texts.
    void RetryNegotiation();
    // Withholds the client's texts until a fresh negotiation, which the
    // client's next text asks for, has ended in a key.
    void WithholdUntilKeyed() { withholding = true; }
    size_t GetWaitingControlTextCount() const { return waiting.size(); }
    // The conversation may make room for a new one in a full table: nothing
    // is lost with it. It is a one-to-one conversation the local client
    // never took part in, with no key, nothing held, nothing waiting to
    // leave and no negotiation under way: a stranger that wrote, or a
    // negotiation that came to nothing.
    bool CanGiveWay();
    // Forgets the control texts that wait their turn: for a conversation
    // that ended, which sends nothing more.
    void DropWaitingControlTexts();

    void SetSessionIdFrom(yahooMessage* message);
    void StampMessage(yahooMessage* message);

    // True for a conference (one with a room).
    bool IsConference() const { return !conferenceId.empty(); }
    // Append a name unless the list is full; false when it was dropped.
    bool AddInvitee(const std::string& name);
    bool AddJoiner(const std::string& name);
    // Whether name may open the negotiation of this room, which the local
    // user joined: it invited him or its invitation named it a member.
    bool IsInvitationName(const std::string& name) const { return invitationNames.count(name) != 0; }

    stTimeout throttle;
    uint32_t sessionId;
    bool requestSent;
    // The local user joined a room someone else opened: its first request
    // comes from a member this side does not know yet.
    bool invited;
    // The inviters of a joined room and the members their invitations or the
    // client's join named (lower-cased): the only ones whose request may open
    // its negotiation.
    std::set<std::string> invitationNames;
    // The local client has sent a packet of this conversation (a text, an
    // invitation, a join): it is one of the user's own, whose control texts
    // may take the reserved part of the session's bound.
    bool clientTookPart;
    // A room that had agreed on a key before the relay let it go (the user
    // went invisible). Its other members keep their key and do not answer a
    // new request, so without a key of its own again its texts would leave
    // in plain: they are withheld instead (LostItsKey).
    bool keyLost = false;
    bool LostItsKey() const { return keyLost && currentKeyNum == 0; }
    std::string conferenceId;
    std::vector<std::string> inviteList;
    std::vector<std::string> joinList;
    // When the conversation was last made or used, in the order of its
    // table's uses: the one used longest ago has the smallest.
    uint64_t lastUse = 0;

private:
    // The packets of one control text, and the moment it may leave (on the
    // timers' clock, in milliseconds; -1 until its turn has come).
    struct WaitingText
    {
        std::vector<std::unique_ptr<yahooMessage>> packets;
        size_t bytes = 0;  // of the packets on the wire
        int64_t due = -1;
        bool negotiation = false;
        std::string answerTo;  // whose request it answers, if it is an answer
    };
    // Takes the text off the waiting ones and gives its bytes back to the
    // session.
    void Forget(WaitingText& text);
    void ForgetWaiting();
    // A text could not be queued: false, and a negotiation that needed it
    // withholds the conversation's texts from now on.
    bool Dropped();

    yahooSessionConnection* connection;
    std::deque<WaitingText> waiting;
    // How many of them are negotiation texts sent before it finished.
    size_t waitingNegotiation = 0;
    // A negotiation text was dropped (SendRequest).
    bool withholding = false;
    // Set while the negotiator's text of an unfinished negotiation is sent.
    bool forwardingNegotiation = false;
};

// Collects the pieces of split control texts received on one connection until
// a text is whole. Pieces may come in any order; a text whose pieces do not
// all arrive is forgotten after a while. Everything a peer can make it hold is
// capped: the pieces per text, the bytes per text, the texts of one sender and
// the texts at once. A sender's pieces never push out another's text.
class yahooSplitReassembler
{
public:
    enum Result
    {
        SPLIT_NONE = 0,      // the text is no piece: use it as it is
        SPLIT_HELD = 1,      // a piece was kept; the text is not whole yet
        SPLIT_COMPLETE = 2,  // this piece completed the text (in whole)
        SPLIT_REFUSED = 3    // a malformed or unacceptable piece (logged)
    };

    // Most pieces of one text, most bytes of one joined text, most texts of
    // one sender and of all senders collected at once, and the seconds a
    // text may take to come whole.
    static constexpr unsigned MAX_PIECES = 64;
    static constexpr size_t MAX_TEXT_LENGTH = 57600;
    static constexpr size_t MAX_PENDING_PER_SENDER = 4;
    static constexpr size_t MAX_PENDING = 32;
    static constexpr int PIECE_TIMEOUT = 60;

    // sender tells the texts of different peers apart.
    Result Add(const std::string& sender, const std::string& controlText, std::string& whole);
    // Forgets the texts that have waited too long.
    void Expire();
    size_t GetPendingCount() const { return pending.size(); }

    // The text starts with a piece line, well-formed or not.
    static bool IsPiece(const std::string& controlText);
    // Reads a piece's header line: its split id, its number and the count
    // of pieces; false when the text does not start with a well-formed one.
    // last tells the last-piece form; body receives the piece's bytes.
    static bool ParsePieceLine(const std::string& text, std::string& id, unsigned& number,
                               unsigned& total, bool& last, std::string& body);

private:
    struct Entry
    {
        std::string sender;
        unsigned total = 0;
        unsigned received = 0;
        size_t bytes = 0;
        uint64_t arrival = 0;  // order in which the texts began to arrive
        // A timer, so that a quiet session wakes to forget the text.
        stTimeout expiry{PIECE_TIMEOUT};
        std::vector<std::string> pieces;
        std::vector<bool> have;
    };

    std::map<std::string, Entry> pending;
    uint64_t arrivals = 0;
};

// The conference invitations the server delivered to the local user, kept
// until he joins the room: who invited him (the name the server stamps) and
// the members the invitation names. The request that opens a joined room's
// negotiation is taken only from them. Anyone can send invitations, by the
// thousand, so what is kept is capped like the split control texts: a few
// invitations per inviter, a few dozen in all, each for half an hour. An
// inviter makes room only among his own; once all places are taken a new
// inviter's invitation is not noted. An invitation makes no conversation.
class yahooInvitations
{
public:
    static constexpr size_t MAX_PER_INVITER = 4;
    static constexpr size_t MAX_INVITATIONS = 32;
    // Most member names one invitation brings.
    static constexpr size_t MAX_MEMBERS = 100;
    static constexpr int INVITATION_TIMEOUT = 1800;

    // Notes (or renews) the inviter's invitation into the room; false when
    // it was not noted (logged).
    bool Note(const std::string& room, const std::string& inviter,
              const std::vector<std::string>& members);
    // The inviters into the room and the members they named; the
    // invitations are forgotten. When accepted names anyone (those the
    // client's join names), only the invitations of those inviters count:
    // anyone can invite the user into a room of any name, but the user took
    // up one invitation, and the client names its inviter.
    std::set<std::string> Take(const std::string& room, const std::set<std::string>& accepted = {});
    // Forgets the invitations that have waited too long.
    void Expire();
    size_t GetCount() const { return entries.size(); }

private:
    struct Entry
    {
        std::string room;
        std::string inviter;
        std::vector<std::string> members;
        uint64_t arrival = 0;
        stTimeout expiry{INVITATION_TIMEOUT};
    };

    std::vector<Entry> entries;
    uint64_t arrivals = 0;
};

#endif
