/*
 * Implements the common negotiator frame. Start and Process route each step to the subclass's
 * group, pair or established handlers. GetState then lets the subclass update its state before the
 * timer may fail it. Subclasses send through SendControlBlock, which wraps a payload in a fixed
 * envelope and hands it to the forwarder, and they report through SendEvent to the listener.
 * Either hook may be unset, and then the text or event is dropped.
 */
#include "engine/asymnegotiator/asymnegotiator.h"

#include "tools/crypto/crypto.h"
#include "tools/crypto/symcipher.h"

namespace {

// Every registered cipher takes 16-byte keys; used when no registry exists.
const int DEFAULT_KEY_LENGTH = 16;

const char ENVELOPE_HEAD[] = "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\n";
const char ENVELOPE_TAIL[] = "\r\nVia: VornServer for Linux 2.2.1.0\r\n\r\n";

}  // namespace

seAbstractAsymNegotiator::seAbstractAsymNegotiator(const char* name, int level, int symCipherId,
                                                   const char* localUser, const char* service)
    : encryptor(nullptr),
      decryptor(nullptr),
      ownsCiphers(true),
      group(false),
      started(false),
      reply(false),
      symCipherId(symCipherId),
      state(NEGOTIATOR_NEGOTIATING),
      receiveState(0),
      sendState(0),
      keyLength(0),
      error(NEGOTIATOR_ERROR_NONE),
      level(level),
      keyNum(0),
      timeout(NEGOTIATOR_TIMEOUT),
      name(name ? name : ""),
      localUser(localUser ? localUser : ""),
      service(service ? service : ""),
      forwarder(nullptr),
      listener(nullptr)
{
    if (symCipherId != -1) {
        // A cipher's key length comes from the registry, and keyBuffer then holds that many zero
        // bytes until a subclass fills it.
        keyLength = g_symCipherListManager ? g_symCipherListManager->GetKeyLength(symCipherId)
                                           : DEFAULT_KEY_LENGTH;
        keyBuffer.assign(static_cast<size_t>(keyLength), 0);
    }
}

seAbstractAsymNegotiator::~seAbstractAsymNegotiator()
{
    // After SetOwnsCiphers(false) the cipher objects belong to whoever took them and outlive the
    // negotiator.
    if (ownsCiphers) {
        delete encryptor;
        delete decryptor;
    }
}

std::string seAbstractAsymNegotiator::GetInfo()
{
    return std::string();
}

void seAbstractAsymNegotiator::OnUserLeft(const std::string&)
{
}

int seAbstractAsymNegotiator::Start()
{
    // started is set before the opening handlers run, so they and OnStarted already see IsStarted
    // true.
    started = true;
    if (group)
        StartGroup();
    else
        StartPair();
    OnStarted();
    return GetState();
}

int seAbstractAsymNegotiator::Process(const std::string& headers)
{
    // Once established, every message goes to OnEstablishedMessage, group or pair alike.
    // OnStateMessage then runs for every message in any state.
    if (state == NEGOTIATOR_ESTABLISHED)
        OnEstablishedMessage(headers);
    else if (group)
        OnGroupMessage(headers);
    else
        OnPairMessage(headers);
    OnStateMessage(headers);
    return GetState();
}

int seAbstractAsymNegotiator::GetState()
{
    // The subclass updates state first, so one that has just finished is not failed by an expired
    // timer.
    UpdateState();
    return CheckTimeout();
}

int seAbstractAsymNegotiator::CheckTimeout()
{
    if (state == NEGOTIATOR_NEGOTIATING && timeout.IsExpired()) {
        state = NEGOTIATOR_FAILED;
        error = NEGOTIATOR_ERROR_TIMEOUT;
    }
    return state;
}

void seAbstractAsymNegotiator::UpdateState()
{
}

void seAbstractAsymNegotiator::SendControlBlock(std::string& payload)
{
    if (payload.empty())
        return;
    // payload is replaced with the wrapped text. Without a forwarder it is wrapped but sent
    // nowhere.
    payload = ENVELOPE_HEAD + payload + ENVELOPE_TAIL;
    if (forwarder)
        forwarder->ForwardRequest(payload);
}

void seAbstractAsymNegotiator::SendEvent(int event, uint64_t value, const char* text)
{
    if (listener)
        listener->OnNegotiatorEvent(event, value, text);
}

std::string seAbstractAsymNegotiator::MakeAuthState(const char* text)
{
    return CreateAuthStateHash(encryptor, text ? text : name.c_str());
}

bool seAbstractAsymNegotiator::VerifyAuthState(const std::string& token, const char* text)
{
    return VerifyAuthStateHash(decryptor, token, text ? text : name.c_str());
}
