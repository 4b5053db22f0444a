/*
 * A Diffie-Hellman negotiator. Each instance makes a key pair over a fixed modulus and generator,
 * plus a random 64-bit share. In a pair, both sides send their public key and share. Each side
 * folds the agreed value into the key buffer and XORs the two shares into the key number. Then
 * each side sends a State text carrying an auth hash under the new ciphers, and a State that
 * checks out reports the key. In a group, a newcomer sends its public key, and an established
 * member answers with the group key wrapped under their agreed value; the same State exchange
 * follows. receiveState and sendState track progress.
 */
#include "engine/asymnegotiator/dhnegotiator.h"

#include <cstring>
#include <iterator>

#include <cryptopp/integer.h>
#include <cryptopp/misc.h>

#include "tools/crypto/crypto.h"
#include "tools/crypto/symcipher.h"
#include "tools/log.h"
#include "tools/mime.h"
#include "tools/text.h"

namespace {

std::string Base64Of(const unsigned char* data, size_t length)
{
    return Base64Encode(std::string(reinterpret_cast<const char*>(data), length));
}

uint64_t AsValue(int value)
{
    // Sign-extends through int64_t, so a negative int becomes the matching 64-bit value (-1 gives
    // all ones) rather than a large 32-bit one.
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

const unsigned GENERATOR = 3;

}  // namespace

// Peers rely on these exact bytes. The number is not a safe prime, so the group
// is never validated; only a peer's public key is (see Agree).
const unsigned char seDHNegotiator::MODULUS[seDHNegotiator::KEY_SIZE] = {
    0xba, 0x27, 0x33, 0x81, 0x93, 0xc7, 0xe1, 0x7d, 0x55, 0xde, 0xbc, 0xf8,
    0xb4, 0x05, 0xb8, 0x89, 0x97, 0x97, 0xa2, 0x05, 0xdd, 0xaf, 0x61, 0x0c,
    0xc2, 0xd2, 0xa7, 0x8d, 0x54, 0x0d, 0xea, 0xb7, 0x09, 0x2c, 0x79, 0x0b,
    0xd4, 0xd8, 0xe8, 0x7a, 0x57, 0x40, 0xc0, 0x18, 0x0f, 0xed, 0x1c, 0x2f,
    0x30, 0xee, 0xaf, 0x34, 0xde, 0x7c, 0x2c, 0xed, 0x12, 0x95, 0xf6, 0xb4,
    0x3b, 0xeb, 0x4e, 0x1d, 0x63, 0x7c, 0x2f, 0x5e, 0x2c, 0xcb, 0xfc, 0xd9,
    0xf8, 0xef, 0xf5, 0x7b, 0x9d, 0xc3, 0x30, 0xbb, 0xb3, 0x2e, 0x54, 0xf4,
    0xda, 0x2e, 0xd7, 0xf0, 0x8a, 0x53, 0xc6, 0x4b, 0x5a, 0x88, 0xed, 0x3c,
    0x6e, 0x93, 0xe6, 0x8f, 0xd4, 0xc5, 0x7d, 0x36, 0x08, 0x54, 0x35, 0x2f,
    0x5e, 0x94, 0xf1, 0x48, 0xea, 0x81, 0xc0, 0x08, 0x6b, 0x67, 0x68, 0xdd,
    0xd9, 0x18, 0xfd, 0x36, 0x81, 0xc8, 0x0a, 0x69, 0x5a, 0x39, 0x40, 0x70,
    0x65, 0x3f, 0x07, 0xe8, 0x9d, 0xbe, 0xe2, 0xfc, 0xdc, 0xe8, 0x13, 0x16,
    0x3c, 0x4b, 0x49, 0xe6, 0x02, 0x5f, 0x16, 0xdd, 0x66, 0xac, 0x5c, 0xe2,
    0x2b, 0xac, 0xac, 0x75, 0xfb, 0x43, 0x41, 0xce, 0x12, 0xfe, 0xb6, 0xb0,
    0x24, 0xb4, 0x86, 0x9e, 0x50, 0x4a, 0xb3, 0xa4, 0x7f, 0x85, 0xb1, 0x61,
    0xfe, 0x87, 0x50, 0x6a, 0x63, 0xb5, 0xb6, 0xf3, 0x2e, 0xdc, 0x17, 0x0d,
    0xdb, 0x9c, 0x6b, 0x46, 0xf2, 0x1a, 0x47, 0x35, 0xd5, 0x7e, 0x7b, 0x0f,
    0x19, 0x32, 0x37, 0x20, 0x40, 0x22, 0x5c, 0x16, 0x3d, 0xe6, 0x4e, 0x3c,
    0x0c, 0x93, 0xe9, 0x15, 0xea, 0xaa, 0x75, 0xa3, 0x74, 0x11, 0x90, 0x8b,
    0xb6, 0xc6, 0xb5, 0xf5, 0x69, 0xfb, 0xe2, 0xee, 0x02, 0x94, 0x32, 0x64,
    0x7d, 0x38, 0xeb, 0x2e, 0x83, 0xc8, 0x5c, 0x8b, 0xbd, 0xcd, 0xf0, 0xe6,
    0x43, 0x1f, 0x45, 0x4f,
};

seDHNegotiator::seDHNegotiator(const char* name, int level, int symCipherId, const char* localUser,
                               const char* service)
    : seAbstractAsymNegotiator(name, level, symCipherId, localUser, service), ownKeyShare(0)
{
    // Without a seeded random pool no key pair is made and domain stays null, which fails the
    // negotiator below.
    std::unique_ptr<CryptoPP::RandomPool> pool = CreateSeededRandomPool();
    if (pool) {
        try {
            domain.reset(new CryptoPP::DH(CryptoPP::Integer(MODULUS, KEY_SIZE),
                                          CryptoPP::Integer(static_cast<long>(GENERATOR))));
            // The public and agreed values must be exactly KEY_SIZE bytes, as DecodePublicKey and
            // the wire texts expect, and the private key must fit in KEY_SIZE. Otherwise the
            // domain is dropped.
            if (domain->PrivateKeyLength() > KEY_SIZE || domain->PublicKeyLength() != KEY_SIZE ||
                domain->AgreedValueLength() != KEY_SIZE) {
                domain.reset();
            } else {
                privateKey.New(domain->PrivateKeyLength());
                publicKey.New(domain->PublicKeyLength());
                domain->GenerateKeyPair(*pool, privateKey, publicKey);
            }
        } catch (const CryptoPP::Exception& e) {
            LOG_MSG(LOG_ERROR, "CryptoPP Exception : %s\n", e.what());
            domain.reset();
        }
    }
    // The share is made even when the negotiator fails. In a pair it is sent as DH-KeyNum and
    // XORed with the peer's share to give the key number.
    ownKeyShare = GenerateRandom64();
    // Without a cipher or a key pair nothing can be agreed: failed from the
    // start (the driver falls back), though a key pair still announces itself.
    if (symCipherId == -1 || !domain) {
        receiveState = DH_RECEIVE_FAILED;
        sendState = DH_SEND_NO_CIPHER;
        state = NEGOTIATOR_FAILED;
    }
}

seDHNegotiator::~seDHNegotiator() = default;

void seDHNegotiator::FoldAgreedValue(const unsigned char* agreed, unsigned agreedLength,
                                     unsigned char* key, unsigned keyLength)
{
    // A zero length returns before the modulo below could divide by zero. Example: with keyLength
    // 16, agreed bytes 0, 16, 32, ... are XORed into key[0], and bytes 1, 17, 33, ... into key[1].
    if (keyLength == 0)
        return;
    memset(key, 0, keyLength);
    for (unsigned i = 0; i < agreedLength; ++i)
        key[i % keyLength] ^= agreed[i];
}

void seDHNegotiator::EncryptKeyBuffer(CryptoPP::BlockCipher* cipher, unsigned char* data, unsigned length)
{
    if (!cipher)
        return;
    // Encrypts the whole blocks in place, then the last blockSize bytes once more, so a short tail
    // is covered by overlapping the block before it. Example: length 20 with block 8 processes
    // offsets 0 and 8, then bytes 12..19, which encrypts bytes 12..15 twice. A length equal to
    // blockSize gets one pass only.
    const unsigned blockSize = cipher->BlockSize();
    for (unsigned offset = 0; offset + blockSize <= length; offset += blockSize)
        cipher->ProcessBlock(data + offset);
    if (length > blockSize)
        cipher->ProcessBlock(data + length - blockSize);
}

void seDHNegotiator::DecryptKeyBuffer(CryptoPP::BlockCipher* cipher, unsigned char* data, unsigned length)
{
    if (!cipher)
        return;
    const unsigned blockSize = cipher->BlockSize();
    // Undoes EncryptKeyBuffer in reverse order: the overlapping tail first, then the whole blocks.
    if (length > blockSize)
        cipher->ProcessBlock(data + length - blockSize);
    for (unsigned offset = 0; offset + blockSize <= length; offset += blockSize)
        cipher->ProcessBlock(data + offset);
}

bool seDHNegotiator::Agree(const unsigned char* otherPublicKey, CryptoPP::SecByteBlock& agreed)
{
    // Agreement needs the key pair from the constructor, and domain is null when that failed.
    if (!domain)
        return false;
    try {
        agreed.New(domain->AgreedValueLength());
        // Validation refuses a peer value that is no group element (0, 1, p, ...).
        return domain->Agree(agreed, privateKey, otherPublicKey, true);
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

bool seDHNegotiator::DecodePublicKey(const std::string& text, CryptoPP::SecByteBlock& key)
{
    // Accepts only a base64 text that decodes to exactly KEY_SIZE bytes; anything else, empty text
    // included, is refused.
    if (text.empty())
        return false;
    std::string bytes = Base64Decode(text);
    if (bytes.size() != KEY_SIZE)
        return false;
    key.Assign(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
    return true;
}

bool seDHNegotiator::MakeCiphers()
{
    // Old ciphers are deleted only while still owned. Once handed over, the pointers are just
    // dropped, and ownership is taken back for the new pair.
    if (ownsCiphers) {
        delete encryptor;
        delete decryptor;
    }
    encryptor = nullptr;
    decryptor = nullptr;
    ownsCiphers = true;
    if (!g_symCipherListManager || keyBuffer.empty())
        return false;
    // Both directions are built from the same key buffer. If either creation yields null the
    // result is false, even when the other object exists.
    encryptor = g_symCipherListManager->CreateCipher(symCipherId, true, keyBuffer.data(), 0);
    decryptor = g_symCipherListManager->CreateCipher(symCipherId, false, keyBuffer.data(), 0);
    return encryptor && decryptor;
}

void seDHNegotiator::LogSessionKey()
{
    LOG_MSG(LOG_DEBUG, "--<  Session Key (DH)  >--------------------------------------------------------------------------------------\n");
    LOG_HEXDUMP(LOG_DEBUG, keyBuffer.data(), keyLength, false);
    LOG_MSG(LOG_DEBUG, "\n--<=====================>--------------------------------------------------------------------------------------\n");
}

void seDHNegotiator::SendPublicKey(bool group)
{
    // In a group only the public key is sent. A pair also sends ownKeyShare, from which both sides
    // derive the same key number.
    std::string payload = "DH-MessageType: PublicKeyExchange\r\nDH-PubKey: ";
    payload += Base64Of(publicKey.data(), publicKey.size());
    if (!group) {
        payload += "\r\nDH-KeyNum: ";
        payload += UInt64ToHex(ownKeyShare);
    }
    SendControlBlock(payload);
}

void seDHNegotiator::SendState()
{
    // Proves the key by sending the key number, this negotiator's name, and an auth hash over that
    // name made with the new encryptor. CheckState on the other side verifies these.
    std::string payload = "DH-MessageType: State\r\nDH-KeyNum: ";
    payload += UInt64ToHex(keyNum);
    payload += "\r\nDH-State: ";
    payload += name;
    payload += "\r\nDH-AuthState: ";
    payload += MakeAuthState(nullptr);
    SendControlBlock(payload);
}

bool seDHNegotiator::SendSessionKey()
{
    CryptoPP::SecByteBlock agreed;
    // An established member calls this for a newcomer. The agreed value with the newcomer's public
    // key, folded to key length, becomes a wrap key for the current group key.
    if (keyBuffer.empty() || peerPublicKey.size() != KEY_SIZE || !Agree(peerPublicKey, agreed))
        return false;
    CryptoPP::SecByteBlock wrapKey(keyBuffer.size());
    FoldAgreedValue(agreed, static_cast<unsigned>(agreed.size()), wrapKey, static_cast<unsigned>(wrapKey.size()));
    // Without a wrap cipher the group key would travel in clear: send nothing.
    std::unique_ptr<CryptoPP::BlockCipher> wrap(
        g_symCipherListManager ? g_symCipherListManager->CreateCipher(symCipherId, true, wrapKey, 0) : nullptr);
    if (!wrap)
        return false;
    // The wrap works on a copy, so keyBuffer keeps the group key in clear for this side's own
    // ciphers.
    CryptoPP::SecByteBlock wrapped(keyBuffer.data(), keyBuffer.size());
    EncryptKeyBuffer(wrap.get(), wrapped, static_cast<unsigned>(wrapped.size()));

    // Rcpt names the newcomer. The sender's public key lets the newcomer compute the same agreed
    // value in ReceiveSessionKey.
    std::string payload = "DH-MessageType: SessionKey\r\nRcpt: ";
    payload += peer;
    payload += "\r\nDH-PubKey: ";
    payload += Base64Of(publicKey.data(), publicKey.size());
    payload += "\r\nDH-KeyNum: ";
    payload += UInt64ToHex(keyNum);
    payload += "\r\nDH-SessionKey: ";
    payload += Base64Of(wrapped.data(), wrapped.size());
    SendControlBlock(payload);
    return true;
}

bool seDHNegotiator::AgreePairKey(const std::string& headers)
{
    std::string keyNumText = GetMimeHeader(headers, "DH-KeyNum");
    CryptoPP::SecByteBlock otherPublicKey;
    if (keyNumText.empty() || !DecodePublicKey(GetMimeHeader(headers, "DH-PubKey"), otherPublicKey))
        return false;
    CryptoPP::SecByteBlock agreed;
    if (keyBuffer.empty() || !Agree(otherPublicKey, agreed))
        return false;
    // Key number 0 means "no key" to the conversation; it comes from our own
    // message reflected back or a peer share equal to ours.
    uint64_t number = HexToUInt64(keyNumText) ^ ownKeyShare;
    if (number == 0)
        return false;
    // The pair key is the folded agreed value itself. Both sides get the same bytes because the
    // agreed value is the same for both.
    FoldAgreedValue(agreed, static_cast<unsigned>(agreed.size()), keyBuffer.data(),
                    static_cast<unsigned>(keyBuffer.size()));
    keyNum = number;
    // Missing cipher objects leave the auth state empty: the peer rejects our
    // "State" and CheckState rejects theirs, so no key is ever reported.
    MakeCiphers();
    LogSessionKey();
    return true;
}

bool seDHNegotiator::ReceiveSessionKey(const std::string& headers)
{
    std::string keyNumText = GetMimeHeader(headers, "DH-KeyNum");
    std::string sessionKeyText = GetMimeHeader(headers, "DH-SessionKey");
    CryptoPP::SecByteBlock otherPublicKey;
    if (keyNumText.empty() || sessionKeyText.empty() ||
        !DecodePublicKey(GetMimeHeader(headers, "DH-PubKey"), otherPublicKey))
        return false;
    std::string sessionKey = Base64Decode(sessionKeyText);
    // The wrapped key must be exactly as long as this side's key buffer, since EncryptKeyBuffer
    // keeps the length.
    if (keyBuffer.empty() || sessionKey.size() != keyBuffer.size())
        return false;
    // In a group the key number is taken as sent, not XORed with a share.
    uint64_t number = HexToUInt64(keyNumText);
    if (number == 0)
        return false;
    CryptoPP::SecByteBlock agreed;
    if (!Agree(otherPublicKey, agreed))
        return false;
    CryptoPP::SecByteBlock wrapKey(keyBuffer.size());
    FoldAgreedValue(agreed, static_cast<unsigned>(agreed.size()), wrapKey, static_cast<unsigned>(wrapKey.size()));
    std::unique_ptr<CryptoPP::BlockCipher> wrap(
        g_symCipherListManager ? g_symCipherListManager->CreateCipher(symCipherId, false, wrapKey, 0) : nullptr);
    if (!wrap)
        return false;
    CryptoPP::SecByteBlock key(reinterpret_cast<const CryptoPP::byte*>(sessionKey.data()), sessionKey.size());
    DecryptKeyBuffer(wrap.get(), key, static_cast<unsigned>(key.size()));
    // keyBuffer is overwritten only after every check has passed, so a refused SessionKey leaves
    // it as it was.
    memcpy(keyBuffer.data(), key.data(), key.size());
    keyNum = number;
    MakeCiphers();
    LogSessionKey();
    return true;
}

bool seDHNegotiator::CheckState(const std::string& headers)
{
    std::string keyNumText = GetMimeHeader(headers, "DH-KeyNum");
    std::string stateText = GetMimeHeader(headers, "DH-State");
    std::string authText = GetMimeHeader(headers, "DH-AuthState");
    if (keyNumText.empty() || stateText.empty() || authText.empty())
        return false;
    // A State must carry the current, nonzero key number and this negotiator's own name, so a text
    // for another key or another negotiator is refused.
    if (keyNum == 0 || HexToUInt64(keyNumText) != keyNum)
        return false;
    if (stateText != name)
        return false;
    if (!encryptor || !decryptor || !VerifyAuthState(authText, nullptr))
        return false;
    // Events go out in this order: key ready (the listener may take the ciphers then), key number,
    // level, and last established with the peer.
    SendEvent(NEGOTIATOR_EVENT_KEY_READY, 0, nullptr);
    SendEvent(NEGOTIATOR_EVENT_KEY_NUM, keyNum, nullptr);
    SendEvent(NEGOTIATOR_EVENT_LEVEL, AsValue(level), nullptr);
    SendEvent(NEGOTIATOR_EVENT_ESTABLISHED, AsValue(level), peer.c_str());
    return true;
}

void seDHNegotiator::OnStarted()
{
}

void seDHNegotiator::StartGroup()
{
    // Without a domain nothing is sent, yet sendState still advances; the constructor has already
    // failed the negotiator.
    if (domain)
        SendPublicKey(true);
    sendState = DH_SEND_PUBLIC_KEY_SENT;
}

void seDHNegotiator::StartPair()
{
    if (domain)
        SendPublicKey(false);
    sendState = DH_SEND_PUBLIC_KEY_SENT;
}

void seDHNegotiator::OnPairMessage(const std::string& headers)
{
    // The first pair message moves the receiver to wait for a public key. Only a PublicKeyExchange
    // is acted on there; other types are left to OnStateMessage.
    if (receiveState == DH_RECEIVE_NOTHING)
        receiveState = DH_RECEIVE_WAIT_PUBLIC_KEY;
    std::string type = GetMimeHeader(headers, "DH-MessageType");
    if (receiveState == DH_RECEIVE_WAIT_PUBLIC_KEY && EqualsNoCase(type, "PublicKeyExchange")) {
        if (AgreePairKey(headers)) {
            // Progress restarts the NEGOTIATOR_TIMEOUT timer.
            timeout.Reset();
            receiveState = DH_RECEIVE_WAIT_STATE;
        } else {
            // A bad key exchange reports failure at once and records the error. state turns failed
            // on the next UpdateState.
            SendEvent(NEGOTIATOR_EVENT_FAILED, AsValue(NEGOTIATOR_ERROR_PUBLIC_KEY), peer.c_str());
            receiveState = DH_RECEIVE_FAILED;
            error = NEGOTIATOR_ERROR_PUBLIC_KEY;
        }
    }
}

void seDHNegotiator::OnGroupMessage(const std::string& headers)
{
    // A group member's first message makes it wait for the wrapped session key.
    if (receiveState == DH_RECEIVE_NOTHING)
        receiveState = DH_RECEIVE_WAIT_SESSION_KEY;
    std::string type = GetMimeHeader(headers, "DH-MessageType");
    if (receiveState == DH_RECEIVE_WAIT_SESSION_KEY && EqualsNoCase(type, "SessionKey")) {
        if (ReceiveSessionKey(headers)) {
            timeout.Reset();
            receiveState = DH_RECEIVE_WAIT_STATE;
        } else {
            SendEvent(NEGOTIATOR_EVENT_FAILED, AsValue(NEGOTIATOR_ERROR_SESSION_KEY), peer.c_str());
            receiveState = DH_RECEIVE_FAILED;
            error = NEGOTIATOR_ERROR_SESSION_KEY;
        }
    }
}

void seDHNegotiator::OnEstablishedMessage(const std::string& headers)
{
    if (!EqualsNoCase(GetMimeHeader(headers, "DH-MessageType"), "PublicKeyExchange"))
        return;
    // The key goes only to a newcomer of a group, once: anyone can send a key
    // exchange in a participant's name, and the answer opens every text of
    // the conversation, earlier ones included.
    if (listener == nullptr || !listener->IsGroupParticipant(peer) || keyRecipients.count(peer) != 0)
        return;
    CryptoPP::SecByteBlock otherPublicKey;
    if (!DecodePublicKey(GetMimeHeader(headers, "DH-PubKey"), otherPublicKey))
        return;
    peerPublicKey = otherPublicKey;
    if (SendSessionKey()) {
        sendState = DH_SEND_SESSION_KEY_SENT;
        // Past MAX_KEY_RECIPIENTS, recipients who are no longer participants are dropped before
        // the new one is added, and current participants are kept.
        if (keyRecipients.size() >= MAX_KEY_RECIPIENTS) {
            // Only current participants can be in the way of a new one.
            for (auto it = keyRecipients.begin(); it != keyRecipients.end();)
                it = listener->IsGroupParticipant(*it) ? std::next(it) : keyRecipients.erase(it);
        }
        keyRecipients.insert(peer);
    }
}

void seDHNegotiator::OnUserLeft(const std::string& user)
{
    // A participant who leaves and comes back may be sent the key again.
    keyRecipients.erase(user);
}

void seDHNegotiator::OnStateMessage(const std::string& headers)
{
    // A State text counts only once a key exists, that is after the key exchange or session key
    // succeeded.
    bool haveKey = receiveState == DH_RECEIVE_WAIT_STATE || receiveState == DH_RECEIVE_CONFIRMED;
    if (haveKey && EqualsNoCase(GetMimeHeader(headers, "DH-MessageType"), "State")) {
        if (CheckState(headers)) {
            receiveState = DH_RECEIVE_CONFIRMED;
        } else {
            SendEvent(NEGOTIATOR_EVENT_FAILED, AsValue(NEGOTIATOR_ERROR_STATE), peer.c_str());
            // After confirmation a bad "State" from one participant only reports.
            if (receiveState == DH_RECEIVE_WAIT_STATE) {
                receiveState = DH_RECEIVE_FAILED;
                error = NEGOTIATOR_ERROR_STATE;
            }
        }
    }
    // Checked again because the step above may have failed the receiver. This side sends its own
    // State when it holds a key and its last send was a public key or a session key.
    haveKey = receiveState == DH_RECEIVE_WAIT_STATE || receiveState == DH_RECEIVE_CONFIRMED;
    if (haveKey && (sendState == DH_SEND_PUBLIC_KEY_SENT || sendState == DH_SEND_SESSION_KEY_SENT)) {
        SendState();
        sendState = DH_SEND_STATE_SENT;
    }
}

void seDHNegotiator::UpdateState()
{
    // Copies only the nothing, confirmed and failed receive states into state, using them directly
    // as NegotiatorState values. The waiting states leave state as it is.
    if (receiveState == DH_RECEIVE_NOTHING || receiveState == DH_RECEIVE_CONFIRMED ||
        receiveState == DH_RECEIVE_FAILED)
        state = receiveState;
}
