#include "engine/message.h"

#include <cstring>

#include "tools/config.h"
#include "tools/log.h"
#include "tools/socket.h"

bool seAbstractMessage::NeedsCrypt()
{
    return IsTextMessage() || IsPeerLeaving();
}

bool seAbstractMessage::IsServerRedirect()
{
    return false;
}

void seAbstractMessage::SetRedirectAddress(const std::string&)
{
}

std::string seAbstractMessage::GetRedirectAddress()
{
    return std::string();
}

void seAbstractMessage::Colorize(int)
{
}

void seAbstractMessage::ConvertNicks(seNickConverter*, bool, const std::string&)
{
}

int seAbstractMessage::GetLevelColor(int cryptoLevel)
{
    // Without a configuration there is no colours section: every colour is 0.
    if (g_config == nullptr)
        return 0;
    switch (cryptoLevel)
    {
    case 2:
        return g_config->GetColor(COLOR_DH);
    case 3:
        return g_config->GetColor(COLOR_RSA);
    default:
        return g_config->GetColor(COLOR_UNENCRYPTED);
    }
}

seGenericMessage::seGenericMessage() : length(0)
{
}

bool seGenericMessage::Read(stSocket* socket, bool)
{
    length = 0;
    large.reset();
    if (socket == nullptr)
        return false;
    // Take whatever has arrived so far, up to MAX_LENGTH.
    socket->SetFlags(ST_SOCKET_NONE);
    socket->Read(small, SMALL_LENGTH);
    size_t count = socket->LastCount();
    // Nothing read is a closed or silent connection, error flag or not.
    if (socket->Error() || count == 0)
        return false;
    length = static_cast<unsigned>(count);
    // A full small chunk: more may have arrived. Taken without waiting; a
    // close seen here leaves the error on the socket, and the session ends
    // once this chunk is written.
    if (count == SMALL_LENGTH && socket->WaitForRead(0, 0))
    {
        large.reset(new unsigned char[MAX_LENGTH]);
        memcpy(large.get(), small, SMALL_LENGTH);
        socket->Read(large.get() + SMALL_LENGTH, MAX_LENGTH - SMALL_LENGTH);
        length += static_cast<unsigned>(socket->LastCount());
    }
    return true;
}

bool seGenericMessage::Write(stSocket* socket, bool)
{
    if (length == 0)
        return true;
    if (socket == nullptr)
        return false;
    socket->SetFlags(ST_SOCKET_WAITALL);
    socket->Write(GetData(), length);
    return !socket->Error() && socket->LastCount() == length;
}

void seGenericMessage::Dump()
{
    LOG_HEXDUMP(LOG_MESSAGE_DATA, GetData(), length, true);
}

bool seGenericMessage::IsSessionEnd()
{
    return false;
}

bool seGenericMessage::IsTextMessage()
{
    return false;
}

bool seGenericMessage::IsPeerLeaving()
{
    return false;
}

bool seGenericMessage::GetText(std::string&)
{
    return false;
}

bool seGenericMessage::SetText(const std::string&)
{
    return false;
}

bool seGenericMessage::GetHeadersAndText(std::string&, std::string&)
{
    return false;
}

bool seGenericMessage::SetHeadersAndText(const std::string&, const std::string&)
{
    return false;
}

void seGenericMessage::StripControlHeaders()
{
}

std::string seGenericMessage::GetLocalUser()
{
    return std::string();
}

std::string seGenericMessage::GetPeerUser()
{
    return std::string();
}

void seGenericMessage::BuildControlMessage(const std::string&, const std::string&, const std::string&,
                                           bool)
{
    // A pass-through connection has no message format to carry control
    // texts: the message stays empty and writing it sends nothing.
    length = 0;
}

void seGenericMessage::BuildTextMessage(const std::string&, const std::string&, const std::string&, bool)
{
    length = 0;
}
