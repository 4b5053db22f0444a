// The "Diffie-Hellman" negotiator: agrees with the peer on a 16-byte key and a
// 64-bit key number over a fixed 2048-bit group with generator 3, confirmed by
// "State" messages carrying an auth state hash; a participant joining a group
// receives the group's key wrapped under a pairwise agreed key ("SessionKey").
#ifndef VORN_ENGINE_ASYMNEGOTIATOR_DHNEGOTIATOR_H
#define VORN_ENGINE_ASYMNEGOTIATOR_DHNEGOTIATOR_H

#include <memory>
#include <set>
#include <string>

#include <cryptopp/dh.h>
#include <cryptopp/secblock.h>

#include "engine/asymnegotiator/asymnegotiator.h"

// receiveState values
enum DHReceiveState
{
    DH_RECEIVE_NOTHING = 0,
    DH_RECEIVE_CONFIRMED = 1,
    DH_RECEIVE_FAILED = 2,
    DH_RECEIVE_WAIT_PUBLIC_KEY = 3,
    DH_RECEIVE_WAIT_STATE = 4,
    DH_RECEIVE_WAIT_SESSION_KEY = 5
};

// sendState values
enum DHSendState
{
    DH_SEND_NOTHING = 0,
    DH_SEND_STATE_SENT = 1,
    DH_SEND_NO_CIPHER = 2,
    DH_SEND_PUBLIC_KEY_SENT = 3,
    DH_SEND_SESSION_KEY_SENT = 6
};

class seDHNegotiator : public seAbstractAsymNegotiator
{
public:
    // Makes the group and a key pair. Without a cipher (-1), or when no key
    // pair can be made, the negotiator is failed from the start.
    seDHNegotiator(const char* name, int level, int symCipherId, const char* localUser,
                   const char* service);
    ~seDHNegotiator() override;

    // Size in bytes of the modulus, of public keys and of agreed values.
    static const unsigned KEY_SIZE = 256;
    // The group's modulus, most significant byte first.
    static const unsigned char MODULUS[KEY_SIZE];
    // Most participants remembered as holding the key; past it, those who are
    // no longer participants are forgotten.
    static const size_t MAX_KEY_RECIPIENTS = 1024;

    void SendPublicKey(bool group);
    void SendState();
    // Sends the group key, wrapped for the participant whose public key is in
    // peerPublicKey; false when nothing was sent.
    bool SendSessionKey();
    bool CheckState(const std::string& headers);
    bool AgreePairKey(const std::string& headers);
    bool ReceiveSessionKey(const std::string& headers);

    // The key block wrap: every whole block in order, then the last B bytes
    // once more when length exceeds B; the reader reverses it.
    static void EncryptKeyBuffer(CryptoPP::BlockCipher* cipher, unsigned char* data, unsigned length);
    static void DecryptKeyBuffer(CryptoPP::BlockCipher* cipher, unsigned char* data, unsigned length);
    // XOR fold of an agreed value into a key of keyLength bytes.
    static void FoldAgreedValue(const unsigned char* agreed, unsigned agreedLength,
                                unsigned char* key, unsigned keyLength);

    uint64_t GetOwnKeyShare() const { return ownKeyShare; }

    // A participant who left may join again and then needs the key anew.
    void OnUserLeft(const std::string& user) override;

protected:
    void OnStarted() override;
    void StartGroup() override;
    void StartPair() override;
    void OnStateMessage(const std::string& headers) override;
    void OnGroupMessage(const std::string& headers) override;
    void OnPairMessage(const std::string& headers) override;
    void OnEstablishedMessage(const std::string& headers) override;
    void UpdateState() override;

private:
    // Agreed value with a peer's public key (validated); false when refused.
    bool Agree(const unsigned char* otherPublicKey, CryptoPP::SecByteBlock& agreed);
    // Decodes a base64 public key of exactly KEY_SIZE bytes.
    static bool DecodePublicKey(const std::string& text, CryptoPP::SecByteBlock& key);
    // Makes encryptor and decryptor from keyBuffer; false when either is missing.
    bool MakeCiphers();
    void LogSessionKey();

    uint64_t ownKeyShare;
    std::unique_ptr<CryptoPP::DH> domain;  // null when no key pair could be made
    CryptoPP::SecByteBlock privateKey;
    CryptoPP::SecByteBlock publicKey;
    CryptoPP::SecByteBlock peerPublicKey;
    // Participants already handed the conversation's key, so that a repeated
    // key exchange is not answered again (each answer sends two messages).
    std::set<std::string> keyRecipients;
};

#endif
