// The "None" negotiator: settles that a conversation runs unencrypted and tells
// the peers so. Established as soon as it has started.
#ifndef VORN_ENGINE_ASYMNEGOTIATOR_NONENEGOTIATOR_H
#define VORN_ENGINE_ASYMNEGOTIATOR_NONENEGOTIATOR_H

#include "engine/asymnegotiator/asymnegotiator.h"

class seNoneNegotiator : public seAbstractAsymNegotiator
{
public:
    // The cipher id is ignored: this negotiator never has a key.
    seNoneNegotiator(const char* name, int level, int symCipherId, const char* localUser,
                     const char* service);

    // Sends "StateReply" when reply is set, "StateRequest" otherwise.
    void SendState(bool reply);

protected:
    void OnStarted() override;
    void StartGroup() override;
    void StartPair() override;
    void OnStateMessage(const std::string& headers) override;
    void OnGroupMessage(const std::string& headers) override;
    void OnPairMessage(const std::string& headers) override;
    void OnEstablishedMessage(const std::string& headers) override;
};

#endif
