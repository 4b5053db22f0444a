/*
 * Settles on no encryption. The constructor passes -1 as the cipher, and OnStarted marks the
 * negotiator established at once and reports its level. Peers then only trade StateRequest and
 * StateReply control blocks that carry the negotiator's name. A request is answered with a reply,
 * either one raises the established event for the peer, and other message types are ignored.
 */
#include "engine/asymnegotiator/nonenegotiator.h"

#include "tools/mime.h"
#include "tools/text.h"

seNoneNegotiator::seNoneNegotiator(const char* name, int level, int, const char* localUser,
                                   const char* service)
    : seAbstractAsymNegotiator(name, level, -1, localUser, service)
{
}

void seNoneNegotiator::SendState(bool reply)
{
    std::string payload = "MessageType: ";
    payload += reply ? "StateReply" : "StateRequest";
    payload += "\r\nState: ";
    payload += name;
    SendControlBlock(payload);
}

void seNoneNegotiator::OnStarted()
{
    state = NEGOTIATOR_ESTABLISHED;
    // The int64_t step sign-extends the level, so a level of -1 is sent as 0xFFFFFFFFFFFFFFFF
    // rather than 0xFFFFFFFF.
    SendEvent(NEGOTIATOR_EVENT_LEVEL, static_cast<uint64_t>(static_cast<int64_t>(level)), nullptr);
}

void seNoneNegotiator::StartGroup()
{
    SendState(false);
}

void seNoneNegotiator::StartPair()
{
    SendState(true);
}

void seNoneNegotiator::OnStateMessage(const std::string&)
{
}

void seNoneNegotiator::OnGroupMessage(const std::string&)
{
}

void seNoneNegotiator::OnPairMessage(const std::string&)
{
}

void seNoneNegotiator::OnEstablishedMessage(const std::string& headers)
{
    std::string type = GetMimeHeader(headers, "MessageType");
    uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(level));
    if (EqualsNoCase(type, "StateRequest")) {
        SendState(true);
        SendEvent(NEGOTIATOR_EVENT_ESTABLISHED, value, peer.c_str());
    } else if (EqualsNoCase(type, "StateReply")) {
        SendEvent(NEGOTIATOR_EVENT_ESTABLISHED, value, peer.c_str());
    }
}
