#include "engine/msn/msn_parser.h"

#include "engine/msn/msn_message.h"
#include "engine/sessiondata.h"
#include "tools/databuffer.h"
#include "tools/log.h"
#include "tools/mime.h"
#include "tools/text.h"

const char* const MSN_P2P_ENCRYPTION_HEADER = "Vorn-P2P-Encryption";

msnParser::msnParser(seSessionData* data) : seParser(data)
{
}

msnParser::~msnParser() = default;

bool msnParser::OnP2PSessionZero(const stDataBuffer& /*data*/, bool /*outgoing*/)
{
    return false;
}

RelayFlags msnParser::ProcessOutgoing(seAbstractMessage* message)
{
    msnMessage* msn = dynamic_cast<msnMessage*>(message);
    if (!msn)
        return seParser::ProcessOutgoing(message);
    // In a keyed conversation a message whose kind is in doubt may be a text
    // that would leave in plain, taken for something else.
    if (sessionData && sessionData->currentKeyNum != 0 && msn->IsCommand("MSG"))
    {
        if (const char* fault = msn->GetPayloadFault())
            return Withhold(message, fault);
    }
    if (!msn->IsP2PMessage())
        return seParser::ProcessOutgoing(message);

    std::string headers;
    stDataBuffer data;
    unsigned char frameHeader[MSN_P2P_HEADER_SIZE];
    // Without a key a frame that cannot be split passes as it came.
    if (!msn->SplitP2P(headers, data, frameHeader))
        return 0;
    if (ReadLE32(frameHeader + MSN_P2P_SESSION_ID_OFFSET) == 0)
        OnP2PSessionZero(data, true);

    const bool hadKeyNum = !GetMimeHeader(headers, "KeyNum").empty();
    const int result = EncryptBuffer(headers, data, true);
    if (result < 0)
        return Withhold(message, EncryptFailureText(result));
    // Only data that really was encrypted is marked: the receiving side drops
    // marked data that it cannot decrypt.
    const bool encrypted = !hadKeyNum && !GetMimeHeader(headers, "KeyNum").empty();
    if (sessionData && sessionData->currentKeyNum != 0 && (encrypted || data.IsEmpty()))
        AddMimeHeader(headers, std::string(MSN_P2P_ENCRYPTION_HEADER) + ": On");
    msn->RebuildP2P(headers, data);
    return 0;
}

RelayFlags msnParser::ProcessIncoming(seAbstractMessage* message)
{
    msnMessage* msn = dynamic_cast<msnMessage*>(message);
    if (!msn || !msn->IsP2PMessage())
        return seParser::ProcessIncoming(message);

    std::string headers;
    stDataBuffer data;
    unsigned char frameHeader[MSN_P2P_HEADER_SIZE];
    if (!msn->SplitP2P(headers, data, frameHeader))
        return 0;

    RelayFlags flags = ParseIncoming(headers, data, true);

    // The data was decrypted only when the frame named this system and a key
    // and the key's ciphers were there; data that came encrypted otherwise is
    // useless to the client and must not reach it as if it were the data.
    const std::string via = GetMimeHeader(headers, "Via");
    const uint64_t keyNum = HexToUInt64(GetMimeHeader(headers, "KeyNum"));
    std::string marker = GetMimeHeader(headers, MSN_P2P_ENCRYPTION_HEADER);
    MsnLowerCase(marker);
    const bool marked = marker == "on";
    const bool decrypted = !(flags & RELAY_DROP) && !via.empty() && keyNum != 0;
    if (!data.IsEmpty() && (keyNum != 0 || marked) && !decrypted)
    {
        LOG_MSG(LOG_ERROR,
                "msnParser::ProcessIncoming(): encrypted peer-to-peer data from '%s' cannot be "
                "decrypted, dropped\n",
                sessionData ? sessionData->peer.c_str() : "");
        return RELAY_DROP;
    }

    msn->RebuildP2P(headers, data);
    if (marked)
    {
        RemoveMimeHeader(headers, MSN_P2P_ENCRYPTION_HEADER);
        msn->RebuildP2P(headers, data);
    }
    if (ReadLE32(frameHeader + MSN_P2P_SESSION_ID_OFFSET) == 0 && OnP2PSessionZero(data, false))
        msn->RebuildP2P(headers, data);
    return 0;
}
