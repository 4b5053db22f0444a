// The MSN conversation parser: the engine's parser, plus the peer-to-peer
// payloads, whose data is encrypted and decrypted in place so that their
// binary frames keep their length.
#ifndef VORN_ENGINE_MSN_MSN_PARSER_H
#define VORN_ENGINE_MSN_MSN_PARSER_H

#include "engine/parser.h"

class stDataBuffer;

// Marks a peer-to-peer payload whose data this system encrypted.
extern const char* const MSN_P2P_ENCRYPTION_HEADER;

class msnParser : public seParser
{
public:
    explicit msnParser(seSessionData* data);
    ~msnParser() override;

    // In a keyed conversation an "MSG" whose kind is in doubt
    // (msnMessage::GetPayloadFault) is not forwarded (RELAY_DROP, logged).
    RelayFlags ProcessOutgoing(seAbstractMessage* message) override;
    // A peer-to-peer frame whose data arrives encrypted and cannot be
    // decrypted is not forwarded (RELAY_DROP): its bytes would reach the
    // client as if they were the data.
    RelayFlags ProcessIncoming(seAbstractMessage* message) override;

    // Hook for the data of frames with session id 0; answers whether it
    // changed the data. This one changes nothing.
    virtual bool OnP2PSessionZero(const stDataBuffer& data, bool outgoing);
};

#endif
