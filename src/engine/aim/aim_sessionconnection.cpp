/*
 * Creates the AIM message, parser and session-data objects for one relayed connection, and hands
 * encryption and housekeeping to the per-peer conversations. It also renumbers FLAP sequences.
 * FilterMessage records the first sequence number each side sends. OnBeforeWrite then stamps each
 * frame written to a side with the next number of the counter seeded by the other side. A redirect
 * clears both seeds so the new connection seeds them again.
 */
#include "engine/aim/aim_sessionconnection.h"

#include "engine/aim/aim_message.h"
#include "engine/aim/aim_parser.h"
#include "engine/sessiondata.h"
#include "tools/config.h"
#include "tools/log.h"

aimSessionConnection::aimSessionConnection(seMainConnection* owner, stSocket* client)
    : seSessionConnection(owner, client),
      peerSessions(*this, "AIM", nullptr,
                   [this](seAbstractMessage* held) {
                       // The client would otherwise wait for the server's
                       // acknowledgement of a text that has not reached the
                       // server yet.
                       aimMessage* source = dynamic_cast<aimMessage*>(held);
                       // The acknowledgement is built from the held text; when the held message is
                       // not an aimMessage or MakeIcbmAck fails, nothing is written.
                       aimMessage ack;
                       if (source != nullptr && ack.MakeIcbmAck(*source))
                           WriteMessage(&ack, false);
                   }),
      toServerSequenceKnown(false),
      toServerSequence(0),
      toClientSequenceKnown(false),
      toClientSequence(0)
{
}

aimSessionConnection::~aimSessionConnection()
{
}

seAbstractMessage* aimSessionConnection::CreateMessage()
{
    // Generic proxy messages are not aimMessage, so FilterMessage and OnBeforeWrite leave their
    // sequence numbers untouched.
    if (IsGenericProxyConnection())
        return new seGenericMessage();
    return new aimMessage();
}

seParser* aimSessionConnection::CreateParser()
{
    return new aimParser(sessionData);
}

seSessionData* aimSessionConnection::CreateSessionData()
{
    return new oscarSessionData(this);
}

seNickConverter* aimSessionConnection::CreateNickConverter()
{
    // AIM nicknames are neither converted nor prefixed.
    return nullptr;
}

std::string aimSessionConnection::GetServerAddress()
{
    // Empty when no configuration is loaded.
    return g_config ? g_config->GetParameter(NETWORK_AIM, PARAM_SERVER, nullptr) : std::string();
}

void aimSessionConnection::OnSessionStart()
{
}

void aimSessionConnection::OnUserNameChanged(const std::string&)
{
}

void aimSessionConnection::OnTextWithheld(seAbstractMessage* message, bool clientToServer)
{
    OscarRefuseWithheld<aimMessage>(*this, message, clientToServer);
}

RelayFlags aimSessionConnection::CryptMessage(seAbstractMessage* message, bool fromClient)
{
    return peerSessions.Crypt(message, fromClient);
}

void aimSessionConnection::OnIdle()
{
    peerSessions.Sweep();
}

void aimSessionConnection::OnSessionEnd()
{
    peerSessions.Clear();
}

void aimSessionConnection::OnRedirectConnected()
{
    // Clearing the flags lets FilterMessage take the first numbers of the new connection as fresh
    // seeds.
    toServerSequenceKnown = false;
    toServerSequence = 0;
    toClientSequenceKnown = false;
    toClientSequence = 0;
}

RelayFlags aimSessionConnection::FilterMessage(seAbstractMessage* message, bool fromClient)
{
    aimMessage* m = dynamic_cast<aimMessage*>(message);
    if (m == nullptr)
        return 0;
    // Only the first frame from each side seeds its counter; later incoming numbers are ignored,
    // since OnBeforeWrite assigns them from then on.
    if (fromClient && !toServerSequenceKnown)
    {
        toServerSequence = m->GetSequence();
        toServerSequenceKnown = true;
    }
    else if (!fromClient && !toClientSequenceKnown)
    {
        toClientSequence = m->GetSequence();
        toClientSequenceKnown = true;
    }
    return 0;
}

void aimSessionConnection::OnBeforeWrite(seAbstractMessage* message, bool toServer)
{
    aimMessage* m = dynamic_cast<aimMessage*>(message);
    if (m == nullptr)
        return;
    // Example: the client's first frame carries 0x1234, so the server receives 0x1234, 0x1235 and
    // so on, whatever was added or dropped; the uint16_t counter wraps from 0xFFFF to 0. Until a
    // side has been seen, frames to the other side keep their own numbers.
    if (toServer && toServerSequenceKnown)
        m->SetSequence(toServerSequence++);
    else if (!toServer && toClientSequenceKnown)
        m->SetSequence(toClientSequence++);
}
