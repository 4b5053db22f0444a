/*
 * Keeps the per-conversation state of the Yahoo relay and two helpers the connection shares across
 * conversations. A conversation queues its outgoing control texts, splitting long ones into
 * numbered pieces, and sends them spaced apart while reserving and releasing the connection's
 * waiting-byte budget around them. Invitations into rooms are noted per inviter, with caps and
 * expiry, and taken when the room is joined, giving the names that should be asked to encrypt.
 * Pieces of split control texts arriving from peers are collected per sender and split id until
 * every piece is there, then joined in number order, with per-sender and overall limits.
 */
#include "engine/yahoo/yahoo_sessiondata.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "engine/yahoo/yahoo_message.h"
#include "engine/yahoo/yahoo_sessionconnection.h"
#include "tools/crypto/crypto.h"
#include "tools/log.h"
#include "tools/mime.h"
#include "tools/text.h"

namespace
{

// The line is formatted into a fixed 96-byte buffer; snprintf cuts a longer line short rather than
// writing past it.
std::string PieceLine(const char* format, const std::string& id, unsigned number, unsigned total)
{
    char line[96];
    snprintf(line, sizeof line, format, id.c_str(), number, total);
    return line;
}

// Both tags are matched as prefixes by IsPiece and ParsePieceLine, while SendRequest writes the
// same text through its own format strings, so a change here must be made there too.
const char* const PIECE_TAG = "VornSplittedPacket: ";
const char* const LAST_PIECE_TAG = "VornLastSplittedPacket: ";

// A decimal number of at most five digits, from at up to the stop character.
bool ReadSmallNumber(const std::string& text, size_t& at, char stop, unsigned& value)
{
    // Fails on no digits, on a sixth digit (so the value stays below 100000 and cannot overflow),
    // or when the stop character is missing. On success at points just past the stop: for "12/3"
    // with stop '/', value is 12 and at points at '3'.
    size_t digits = 0;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
    {
        if (++digits > 5)
            return false;
        value = value * 10 + static_cast<unsigned>(text[at] - '0');
        ++at;
    }
    if (digits == 0 || at >= text.size() || text[at] != stop)
        return false;
    ++at;
    return true;
}

}  // namespace

// --- Conversation ------------------------------------------------------------------

yahooSessionData::yahooSessionData(yahooSessionConnection* sessionOwner, const char* localName)
    : seSessionData(sessionOwner),
      throttle(1),
      sessionId(0),
      requestSent(false),
      invited(false),
      clientTookPart(false),
      connection(sessionOwner)
{
    // A null name leaves localUser empty.
    if (localName != nullptr)
        localUser = localName;
}

yahooSessionData::~yahooSessionData()
{
    // Giving every waiting text back through Forget returns its bytes to the connection's shared
    // count.
    ForgetWaiting();
}

void yahooSessionData::ForgetWaiting()
{
    while (!waiting.empty())
        Forget(waiting.front());
}

// Always pops the front of the queue whatever text it was given, so it must only be called with
// waiting.front(), as both callers do. It undoes what SendRequest reserved and counted for the
// text.
void yahooSessionData::Forget(WaitingText& text)
{
    if (connection != nullptr)
        connection->ReleaseControlBytes(text.bytes);
    if (text.negotiation)
        --waitingNegotiation;
    waiting.pop_front();
}

void yahooSessionData::SetSessionIdFrom(yahooMessage* message)
{
    if (message != nullptr)
        sessionId = message->GetSessionId();
}

void yahooSessionData::StampMessage(yahooMessage* message)
{
    if (message != nullptr)
        message->SetSessionId(sessionId);
}

bool yahooSessionData::AddInvitee(const std::string& name)
{
    // At YAHOO_MAX_LIST_NAMES the name is not added and false is returned; AddJoiner keeps the
    // same cap for its list.
    if (inviteList.size() >= YAHOO_MAX_LIST_NAMES)
        return false;
    inviteList.push_back(name);
    return true;
}

bool yahooSessionData::AddJoiner(const std::string& name)
{
    if (joinList.size() >= YAHOO_MAX_LIST_NAMES)
        return false;
    joinList.push_back(name);
    return true;
}

bool yahooSessionData::SendRequest(const std::string& controlText, bool flag)
{
    // Rcpt is read from the text as given, before any header is added; it decides between one
    // recipient and every user.
    std::string work = controlText;
    const std::string rcpt = GetMimeHeader(controlText, "Rcpt");

    LOG_MSG(LOG_DEBUG, "--- in yahooSessionData::SendRequest(): ConfID=%s ---\n", conferenceId.c_str());

    if (!conferenceId.empty())
    {
        AddMimeHeader(work, "VornConfID: " + conferenceId);
        // VornConfUsers is added only for a MultiCryptoRequest to one named recipient while the
        // room has more than one user. The names are each ended by a NUL byte and then
        // Base64-encoded.
        if (!rcpt.empty() && GetUserCount() > 1 &&
            EqualsNoCase(GetMimeHeader(controlText, "MessageType"), "MultiCryptoRequest"))
        {
            // The invited peer learns who else is in the room.
            std::string names;
            for (const auto& entry : users)
            {
                names += entry.first;
                names.push_back('\0');
            }
            AddMimeHeader(work, "VornConfUsers: " + Base64Encode(names));
        }
    }

    // Number of pieces by rounding up: a text 2.5 times YAHOO_PIECE_LENGTH long gives 3. A text
    // within one piece gives 1 and is sent without any piece line.
    const unsigned total =
        static_cast<unsigned>((work.size() + YAHOO_PIECE_LENGTH - 1) / YAHOO_PIECE_LENGTH);
    unsigned number = 0;
    std::string splitId;
    WaitingText text;

    // Pieces are numbered from 1; every piece but the last carries VornSplittedPacket and the last
    // carries VornLastSplittedPacket, so three pieces read id-1/3, id-2/3, then the last tag with
    // id-3/3. This is exactly the numbering that yahooSplitReassembler::Add accepts.
    while (!work.empty())
    {
        std::string piece;
        if (work.size() > YAHOO_PIECE_LENGTH)
        {
            // The split id is drawn once, at the first piece, so that every piece of the text
            // shares it.
            if (number == 0)
                splitId = UInt64ToHex(GenerateRandom64());
            ++number;
            piece = PieceLine("VornSplittedPacket: %s-%u/%u\r\n", splitId, number, total) +
                    work.substr(0, YAHOO_PIECE_LENGTH);
            work.erase(0, YAHOO_PIECE_LENGTH);
        }
        else
        {
            if (number > 0)
            {
                ++number;
                piece = PieceLine("VornLastSplittedPacket: %s-%u/%u\r\n", splitId, number, total) +
                        work;
            }
            else
                piece = work;
            work.clear();
        }

        // Without Rcpt, each piece is addressed to every user of the conversation, so packets go
        // piece by piece, each to all users in turn. All of them form one waiting text that leaves
        // as a unit.
        std::vector<std::string> recipients;
        if (rcpt.empty())
        {
            for (const auto& entry : users)
            {
                LOG_MSG(LOG_DEBUG, "*** -> %s <- ***\r\n", entry.first.c_str());
                recipients.push_back(entry.first);
            }
        }
        else
            recipients.push_back(rcpt);
        for (const std::string& name : recipients)
        {
            std::unique_ptr<yahooMessage> m(new yahooMessage());
            m->BuildControlMessage(localUser, name, piece, flag);
            StampMessage(m.get());
            // What a text reserves is the header plus payload of every packet it holds.
            text.bytes += YAHOO_HEADER_LENGTH + m->GetPayloadLength();
            text.packets.push_back(std::move(m));
        }
    }
    // No packets means an empty text or no users to send to; true is returned with nothing queued
    // or reserved.
    if (text.packets.empty())
        return true;
    // Only ForwardRequest sets forwardingNegotiation, so only its texts are counted in
    // waitingNegotiation.
    text.negotiation = forwardingNegotiation;
    // An answer goes to whoever the conversation heard from last.
    const std::string type = GetMimeHeader(controlText, "MessageType");
    // Answers are tied to the current peer so that AnswerWaits can tell whether one is still
    // queued for that name.
    if (type == "CryptoReply" || type == "CipherNotAvailable" || type == "StateReply")
        text.answerTo = peer;
    // The queue limit is checked before reserving, so a refused text never takes bytes from the
    // budget.
    if (waiting.size() >= YAHOO_MAX_WAITING_TEXTS)
    {
        LOG_MSG(LOG_ERROR, "Yahoo: %u control texts to %s wait already, one more not sent\n",
                static_cast<unsigned>(waiting.size()), peer.c_str());
        return Dropped();
    }
    // clientTookPart is passed as own: only the user's own conversations may use the reserved last
    // share of the budget.
    if (connection != nullptr && !connection->ReserveControlBytes(text.bytes, clientTookPart))
    {
        LOG_MSG(LOG_ERROR, "Yahoo: control texts waiting to leave hold %u bytes already, one of %u "
                "bytes to %s not sent\n", static_cast<unsigned>(connection->GetWaitingControlBytes()),
                static_cast<unsigned>(text.bytes), peer.c_str());
        return Dropped();
    }
    // Matched by the decrement in Forget, whether the text leaves or is forgotten.
    if (text.negotiation)
        ++waitingNegotiation;
    waiting.push_back(std::move(text));
    // The key request is noted only once its text has really been queued.
    NoteKeyRequest(controlText);
    return true;
}

// Returns false always, so callers can hand its result back as their own. Withholding is set only
// while finished is not 1, and the log line appears once because withholding is then set.
bool yahooSessionData::Dropped()
{
    // Until the negotiation has ended, every one of its texts counts: without
    // the one dropped it cannot end in a key, and the wait for the key would
    // run out and let the client's texts leave in plain.
    if (finished != 1 && !withholding)
    {
        withholding = true;
        LOG_MSG(LOG_ERROR, "Yahoo: key negotiation with %s cannot go on, its texts withheld until a "
                "key request can be sent\n", peer.c_str());
    }
    return false;
}

// A linear scan of the queue; an empty name also matches texts that have no answerTo.
bool yahooSessionData::AnswerWaits(const std::string& name) const
{
    for (const WaitingText& text : waiting)
        if (text.answerTo == name)
            return true;
    return false;
}

// Everything of the old attempt goes: queued texts with their reserved bytes, delayed texts, the
// negotiator and both key ids. The request timer then starts afresh.
void yahooSessionData::RetryNegotiation()
{
    // What still waits of the broken negotiation would confuse the new one.
    if (!waiting.empty())
        LOG_MSG(LOG_INFO, "Yahoo: negotiation with %s starts anew, its %u waiting control texts not "
                "sent\n", peer.c_str(), static_cast<unsigned>(waiting.size()));
    ForgetWaiting();
    delayedQueue.clear();
    delete negotiator;
    negotiator = nullptr;
    symId = -1;
    asymId = -1;
    withholding = false;
    peerSilent = true;
    StartRequestTimeout();
}

bool yahooSessionData::CanGiveWay()
{
    // The user's own conversations stay: one with a contact who does not
    // run the system would cost the user a fresh wait for an answer that
    // never comes, and strangers could push them all out by writing. A key
    // may still have to open texts under way, held or waiting texts must
    // leave, and a negotiation under way would have the rest of it reach
    // nothing, so that both sides' texts leave in plain once it times out.
    return !IsConference() && !clientTookPart && layerOn && keyTable.empty() && !WithholdsTexts() &&
           waiting.empty() && delayedQueue.empty() && IsQueueEmpty(true) && IsQueueEmpty(false) &&
           !NegotiationUnderWay();
}

bool yahooSessionData::ForwardRequest(const std::string& request)
{
    // The flag holds only for this one call, so only the text queued now is marked, and only while
    // the negotiation has not finished.
    forwardingNegotiation = finished != 1;
    const bool sent = SendRequest(request, false);
    forwardingNegotiation = false;
    return sent;
}

bool yahooSessionData::SendDueControlTexts()
{
    while (!waiting.empty())
    {
        WaitingText& head = waiting.front();
        // due starts below zero and is fixed once, when the text first reaches the head. It is now
        // if the throttle has run out, else now plus YAHOO_THROTTLE_PAUSE_MS.
        const int64_t now = stClockNowMs();
        // Control texts are spaced out: one that follows the previous text of
        // this conversation within a second waits a moment first. The session
        // relays meanwhile and comes back when the moment has come.
        if (head.due < 0)
            head.due = throttle.IsExpired() ? now : now + YAHOO_THROTTLE_PAUSE_MS;
        // Returns true while the head must still wait, after asking to be woken at its due moment.
        if (now < head.due)
        {
            stTimeoutWatchMoment(head.due);
            return true;
        }
        // Resetting at each text sent makes the next text's spacing count from this one.
        throttle.Reset();
        // The packets are moved out first because Forget pops the head and destroys it. If a send
        // fails, false is returned and the packets not yet handed over are freed with the vector.
        std::vector<std::unique_ptr<yahooMessage>> packets = std::move(head.packets);
        Forget(head);
        for (std::unique_ptr<yahooMessage>& packet : packets)
            if (!SendControlMessage(packet.release()))
                return false;
    }
    return true;
}

void yahooSessionData::DropWaitingControlTexts()
{
    if (!waiting.empty())
        LOG_MSG(LOG_INFO, "Yahoo: conversation with %s ended, its %u waiting control texts not sent\n",
                peer.c_str(), static_cast<unsigned>(waiting.size()));
    ForgetWaiting();
}

// --- Invitations ---------------------------------------------------------------------

bool yahooInvitations::Note(const std::string& room, const std::string& inviter,
                            const std::vector<std::string>& members)
{
    // Expired entries go first, so they count neither against the inviter nor against the total.
    Expire();
    auto own = entries.end();
    auto oldest = entries.end();
    size_t count = 0;
    for (auto e = entries.begin(); e != entries.end(); ++e)
    {
        if (e->inviter != inviter)
            continue;
        if (e->room == room)
            own = e;
        ++count;
        if (oldest == entries.end() || e->arrival < oldest->arrival)
            oldest = e;
    }
    // An invitation already noted from this inviter into this room is refreshed in place: members
    // replaced, arrival renewed, expiry reset. Only a new one meets the limits.
    if (own == entries.end())
    {
        // An inviter makes room among his own invitations only: strangers
        // inviting the user again and again must not push out the one from
        // the member of the room he is about to join.
        if (count >= MAX_PER_INVITER)
        {
            LOG_MSG(LOG_ERROR, "Yahoo: %u invitations from %s noted, the oldest forgotten\n",
                    static_cast<unsigned>(count), inviter.c_str());
            // Erasing the inviter's oldest before adding keeps the total unchanged.
            entries.erase(oldest);
        }
        else if (entries.size() >= MAX_INVITATIONS)
        {
            LOG_MSG(LOG_ERROR, "Yahoo: %u invitations noted, the one from %s into %s not noted\n",
                    static_cast<unsigned>(entries.size()), inviter.c_str(), room.c_str());
            return false;
        }
        entries.emplace_back();
        own = entries.end() - 1;
        own->room = room;
        own->inviter = inviter;
    }
    // Members beyond MAX_MEMBERS are dropped.
    own->members.assign(members.begin(),
                        members.begin() + static_cast<long>(std::min(members.size(), MAX_MEMBERS)));
    own->arrival = ++arrivals;
    own->expiry.Reset();
    return true;
}

// Every invitation into the room is removed, but only those whose inviter is in accepted give
// names, or all of them when accepted is empty. Example: A invited with members B and C, D invited
// too, accepted is {A}: the result is {A, B, C} and both entries are gone.
std::set<std::string> yahooInvitations::Take(const std::string& room,
                                             const std::set<std::string>& accepted)
{
    Expire();
    std::set<std::string> names;
    for (auto e = entries.begin(); e != entries.end();)
    {
        if (e->room != room)
        {
            ++e;
            continue;
        }
        if (accepted.empty() || accepted.count(e->inviter) != 0)
        {
            names.insert(e->inviter);
            names.insert(e->members.begin(), e->members.end());
        }
        e = entries.erase(e);
    }
    return names;
}

void yahooInvitations::Expire()
{
    for (auto e = entries.begin(); e != entries.end();)
    {
        if (e->expiry.IsExpired())
            e = entries.erase(e);
        else
            ++e;
    }
}

// --- Reassembly ----------------------------------------------------------------------

bool yahooSplitReassembler::IsPiece(const std::string& text)
{
    // Looks at the prefix only; ParsePieceLine checks the rest.
    return text.compare(0, strlen(PIECE_TAG), PIECE_TAG) == 0 ||
           text.compare(0, strlen(LAST_PIECE_TAG), LAST_PIECE_TAG) == 0;
}

// Accepts exactly a tag, 16 hex digits, '-', number, '/', total, CR LF, then the body, for example
// the last tag followed by 16 hex digits and "-3/3". The body is everything after the LF.
bool yahooSplitReassembler::ParsePieceLine(const std::string& text, std::string& id,
                                           unsigned& number, unsigned& total, bool& last,
                                           std::string& body)
{
    size_t at;
    if (text.compare(0, strlen(PIECE_TAG), PIECE_TAG) == 0)
    {
        last = false;
        at = strlen(PIECE_TAG);
    }
    else if (text.compare(0, strlen(LAST_PIECE_TAG), LAST_PIECE_TAG) == 0)
    {
        last = true;
        at = strlen(LAST_PIECE_TAG);
    }
    else
        return false;

    size_t idStart = at;
    // The scan stops after 16 digits; a 17th hex digit then stands where '-' is required, and the
    // line fails.
    while (at < text.size() && isxdigit(static_cast<unsigned char>(text[at])) && at - idStart < 16)
        ++at;
    if (at - idStart != 16 || at >= text.size() || text[at] != '-')
        return false;
    id = text.substr(idStart, 16);
    ++at;
    if (!ReadSmallNumber(text, at, '/', number) || !ReadSmallNumber(text, at, '\r', total))
        return false;
    if (at >= text.size() || text[at] != '\n')
        return false;
    body = text.substr(at + 1);
    return true;
}

yahooSplitReassembler::Result yahooSplitReassembler::Add(const std::string& sender,
                                                         const std::string& controlText,
                                                         std::string& whole)
{
    std::string id, body;
    unsigned number = 0, total = 0;
    bool last = false;
    // A text that is no piece at all gives SPLIT_NONE and is handled as a whole text; a malformed
    // piece line gives SPLIT_REFUSED.
    if (!ParsePieceLine(controlText, id, number, total, last, body))
    {
        if (IsPiece(controlText))
        {
            LOG_MSG(LOG_ERROR, "Yahoo: malformed piece line of a split control text from %s, "
                    "piece dropped\n", sender.c_str());
            return SPLIT_REFUSED;
        }
        return SPLIT_NONE;
    }

    // A piece numbered as no sender of ours would number it.
    if (number == 0 || total < 2 || number > total || total > MAX_PIECES ||
        (last && number != total) || (!last && number == total))
    {
        LOG_MSG(LOG_ERROR, "Yahoo: piece %u/%u of split control text %s from %s is out of range, "
                "dropped\n", number, total, id.c_str(), sender.c_str());
        return SPLIT_REFUSED;
    }

    Expire();
    // Entries are kept per sender: the same split id from two senders makes two entries.
    const std::string key = sender + std::string(1, '\0') + id;
    auto it = pending.find(key);
    if (it == pending.end())
    {
        // A sender makes room among its own texts only: the one of his that
        // has waited longest goes. The pieces of one sender must not push
        // out another's half-received text.
        size_t own = 0;
        auto oldest = pending.end();
        for (auto e = pending.begin(); e != pending.end(); ++e)
            if (e->second.sender == sender)
            {
                ++own;
                if (oldest == pending.end() || e->second.arrival < oldest->second.arrival)
                    oldest = e;
            }
        if (own >= MAX_PENDING_PER_SENDER)
        {
            LOG_MSG(LOG_ERROR, "Yahoo: %u split control texts from %s pending, the oldest "
                    "forgotten\n", static_cast<unsigned>(own), sender.c_str());
            pending.erase(oldest);
        }
        else if (pending.size() >= MAX_PENDING)
        {
            LOG_MSG(LOG_ERROR, "Yahoo: %u split control texts pending, piece of a new one from %s "
                    "dropped\n", static_cast<unsigned>(pending.size()), sender.c_str());
            return SPLIT_REFUSED;
        }
        Entry entry;
        entry.sender = sender;
        entry.total = total;
        entry.arrival = ++arrivals;
        entry.pieces.resize(total);
        entry.have.assign(total, false);
        it = pending.emplace(key, std::move(entry)).first;
    }
    Entry& entry = it->second;
    // A piece whose total differs from the entry's ends the whole text.
    if (entry.total != total)
    {
        LOG_MSG(LOG_ERROR, "Yahoo: split control text %s from %s changed its piece count, "
                "forgotten\n", id.c_str(), sender.c_str());
        pending.erase(it);
        return SPLIT_REFUSED;
    }

    const unsigned index = number - 1;
    // A repeated piece replaces its earlier body and counts its size once. Example: 700 bytes
    // held, piece 2 had 300 and comes again with 350, giving 750.
    size_t bytes = entry.bytes - (entry.have[index] ? entry.pieces[index].size() : 0) + body.size();
    if (bytes > MAX_TEXT_LENGTH)
    {
        LOG_MSG(LOG_ERROR, "Yahoo: split control text %s from %s longer than %u bytes, forgotten\n",
                id.c_str(), sender.c_str(), static_cast<unsigned>(MAX_TEXT_LENGTH));
        pending.erase(it);
        return SPLIT_REFUSED;
    }
    if (!entry.have[index])
    {
        entry.have[index] = true;
        ++entry.received;
    }
    entry.pieces[index] = body;
    entry.bytes = bytes;
    // received counts distinct pieces, so the text completes only when every number from 1 to
    // total has arrived.
    if (entry.received < entry.total)
        return SPLIT_HELD;

    // Pieces are joined in number order, whatever order they arrived in.
    whole.clear();
    whole.reserve(entry.bytes);
    for (const std::string& piece : entry.pieces)
        whole += piece;
    pending.erase(it);
    return SPLIT_COMPLETE;
}

void yahooSplitReassembler::Expire()
{
    // Drops each half-received text whose timer has run out; Add calls this before it looks up or
    // makes an entry.
    for (auto it = pending.begin(); it != pending.end();)
    {
        if (it->second.expiry.IsExpired())
        {
            LOG_MSG(LOG_ERROR, "Yahoo: split control text incomplete after %d seconds (%u of %u "
                    "pieces), forgotten\n", PIECE_TIMEOUT, it->second.received, it->second.total);
            it = pending.erase(it);
        }
        else
            ++it;
    }
}
