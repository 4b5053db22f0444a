#include "engine/parser.h"

#include "engine/nickconverter.h"
#include "engine/sessionconnection.h"
#include "engine/sessiondata.h"
#include "tools/config.h"
#include "tools/crypto/asymcipher.h"
#include "tools/crypto/crypto.h"
#include "tools/crypto/symcipher.h"
#include "tools/databuffer.h"
#include "tools/log.h"
#include "tools/mime.h"
#include "tools/text.h"

const char* const VORN_VIA_TEXT = "VornServer for Linux 2.2.1.0";

namespace
{

const char* const CONTROL_CONTENT_TYPE = "text/x-tormel";
const char* const CONTROL_HEAD = "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\n";

std::string ControlTail()
{
    return std::string("Via: ") + VORN_VIA_TEXT + "\r\n\r\n";
}

std::string ConfiguredText(int which)
{
    return g_config != nullptr ? g_config->GetMessage(which) : std::string();
}

std::string ConfiguredPrefix(int which)
{
    return g_config != nullptr ? g_config->GetPrefix(which) : std::string();
}

bool HasLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

std::string UpToNul(const unsigned char* data, unsigned length)
{
    std::string out(reinterpret_cast<const char*>(data), length);
    size_t nul = out.find('\0');
    if (nul != std::string::npos)
        out.resize(nul);
    return out;
}

}  // namespace

seParser::seParser(seSessionData* data) : sessionData(data)
{
}

seParser::~seParser()
{
}

// --- Outgoing ------------------------------------------------------------------

std::string seParser::ExpandTemplate(const std::string& templ, const std::string& message)
{
    std::string out = templ;
    ReplaceAll(out, "${version}", VORN_VIA_TEXT);
    bool keyed = sessionData != nullptr && sessionData->currentKeyNum != 0;
    ReplaceAll(out, "${status}", keyed ? "Encrypted" : "Unencrypted");
    ReplaceAll(out, "${message}", message);
    return out;
}

std::string seParser::ApplyBanners(const std::string& text, int banner, int firstBanner,
                                   bool& firstDone, bool toClient)
{
    // A message without a text (a notice, a file-transfer request) gains
    // none: a banner around nothing would make a text nobody typed.
    if (text.empty())
        return text;
    // Banners are configured templates like the replacement texts: toward
    // the client they come in its text format, the received text unchanged.
    auto wrap = [&](int which, const std::string& inner) {
        std::string templ = ConfiguredText(which);
        if (templ.empty())
            return inner;
        if (toClient && sessionData != nullptr)
            templ = EncodeText(templ, sessionData->textFormat, false);
        return ExpandTemplate(templ, inner);
    };
    std::string out = wrap(banner, text);
    if (!firstDone)
    {
        out = wrap(firstBanner, out);
        firstDone = true;
    }
    return out;
}

RelayFlags seParser::ProcessOutgoing(seAbstractMessage* message)
{
    if (message == nullptr || sessionData == nullptr || !message->IsTextMessage())
        return 0;
    const bool keyed = sessionData->currentKeyNum != 0;
    std::string headers;
    std::string text;
    if (!message->GetHeadersAndText(headers, text))
        return keyed ? Withhold(message, "its text cannot be read") : 0;

    const std::string originalHeaders = headers;
    const std::string originalText = text;
    text = ApplyBanners(text, MSG_BANNER_OUT, MSG_FIRST_BANNER_OUT, sessionData->firstBannerOutDone,
                        false);
    const int result = EncryptText(headers, text);
    if (result < 0)
        return Withhold(message, EncryptFailureText(result));
    // A text that needs no change leaves exactly as it came: only the header
    // block that encryption would fill was made ready.
    if (result == ENCRYPT_PLAIN && text == originalText &&
        (headers == originalHeaders || (originalHeaders.empty() && headers == "\r\n\r\n")))
        return 0;
    // A keyed text that is not left alone was encrypted; when the rewrite is
    // refused the message still holds the typed text: it must not leave.
    if (!message->SetHeadersAndText(headers, text) && keyed)
        return Withhold(message, "the encrypted text does not fit into the message");
    return 0;
}

RelayFlags seParser::Withhold(seAbstractMessage* message, const char* reason)
{
    LOG_MSG(LOG_ERROR, "%s: text to '%s' not forwarded: %s\n", sessionData->serviceName.c_str(),
            sessionData->peer.c_str(), reason);
    if (sessionData->owner != nullptr)
        sessionData->owner->OnTextWithheld(message, true);
    return RELAY_DROP;
}

const char* seParser::EncryptFailureText(int result)
{
    switch (result)
    {
    case ENCRYPT_NO_CIPHER: return "its key has no cipher";
    case ENCRYPT_FAILED: return "its encryption failed";
    case ENCRYPT_UNMARKED: return "its header block cannot take the key number";
    case ENCRYPT_NUL: return "it holds a NUL, after which an encrypted text carries nothing";
    default: return "";
    }
}

int seParser::EncryptText(std::string& headers, std::string& text)
{
    // The reader of an encrypted text stops at its first NUL: the rest could
    // only leave in plain or not reach the peer at all.
    if (text.find('\0') != std::string::npos && sessionData != nullptr &&
        sessionData->currentKeyNum != 0)
        return ENCRYPT_NUL;
    stDataBuffer buffer(text);
    const int result = EncryptBuffer(headers, buffer, false);
    if (result == ENCRYPT_DONE)
        text.assign(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength());
    return result;
}

int seParser::EncryptBuffer(std::string& headers, stDataBuffer& body, bool inPlace)
{
    if (headers.empty())
        headers = "\r\n\r\n";
    if (body.GetLength() == 0 || sessionData == nullptr)
        return ENCRYPT_PLAIN;
    uint64_t keyNum = sessionData->currentKeyNum;
    if (keyNum == 0)
        return ENCRYPT_PLAIN;  // no key: the text goes out as it is, unmarked

    CryptoPP::BlockCipher* encryptor = sessionData->GetEncryptor(keyNum);
    if (encryptor == nullptr)
        return ENCRYPT_NO_CIPHER;
    // Unmarked, an encrypted text would reach the peer's client as garbage;
    // marked but unencrypted, it would leave in plain.
    std::string marked = headers;
    if (!AddMimeHeader(marked, "KeyNum: " + UInt64ToHex(keyNum)) ||
        !AddMimeHeader(marked, std::string("Via: ") + VORN_VIA_TEXT))
        return ENCRYPT_UNMARKED;

    if (inPlace)
    {
        EncryptSameLength(encryptor, body.GetData(), body.GetLength(), true);
    }
    else
    {
        std::string buffer(reinterpret_cast<const char*>(body.GetData()), body.GetLength());
        buffer.push_back('\0');
        if (!EncryptSessionMessage(sessionData, keyNum, buffer, true))
            return ENCRYPT_FAILED;
        body.SetString(Base64Encode(buffer));
    }
    headers = marked;
    return ENCRYPT_DONE;
}

// --- Senders -------------------------------------------------------------------

bool seParser::SendControl(const char* sender, const std::string& text, bool flag)
{
    LOG_MSG(LOG_DEBUG, "%s(): Sending...\n", sender);
    if (sessionData == nullptr || !sessionData->SendRequest(text, flag))
        return false;
    LOG_MSG(LOG_DEBUG, "%s(): Done\n", sender);
    return true;
}

bool seParser::SendCryptoRequest(const char* recipient)
{
    if (sessionData == nullptr)
        return false;
    std::string rcpt = recipient != nullptr ? std::string(recipient) : sessionData->peer;
    if (HasLineBreak(rcpt))
    {
        LOG_MSG(LOG_ERROR, "SendCryptoRequest(): recipient name holds a line break, not sent\n");
        return false;
    }
    std::string text = CONTROL_HEAD;
    text += "Rcpt: " + rcpt + "\r\n";
    if (sessionData->GetUserCount() > 1)
    {
        std::string asym, sym;
        if (g_asymCipherListManager != nullptr)
            asym = g_asymCipherListManager->GetNameById(sessionData->asymId);
        if (g_symCipherListManager != nullptr)
            sym = g_symCipherListManager->GetNameById(sessionData->symId);
        text += "MessageType: MultiCryptoRequest\r\n";
        text += "AsymmetricCipher: " + asym + ";\r\n";
        text += "SymmetricCipher: " + sym + ";\r\n";
    }
    else
    {
        std::string asym, sym;
        if (g_asymCipherListManager != nullptr)
            asym = g_asymCipherListManager->BuildNameList(sessionData->localUser.c_str(),
                                                          sessionData->serviceName.c_str());
        if (g_symCipherListManager != nullptr)
            sym = g_symCipherListManager->BuildNameList(nullptr, nullptr);
        text += "MessageType: CryptoRequest\r\n";
        text += "AsymmetricCipher: " + asym + "\r\n";
        text += "SymmetricCipher: " + sym + "\r\n";
    }
    text += ControlTail();
    return SendControl("SendCryptoRequest", text, true);
}

bool seParser::SendCryptoReply()
{
    if (sessionData == nullptr)
        return false;
    if (HasLineBreak(sessionData->peer))
    {
        LOG_MSG(LOG_ERROR, "SendCryptoReply(): peer name holds a line break, not sent\n");
        return false;
    }
    std::string asym, sym;
    if (g_asymCipherListManager != nullptr)
        asym = g_asymCipherListManager->GetNameById(sessionData->asymId);
    if (g_symCipherListManager != nullptr)
        sym = g_symCipherListManager->GetNameById(sessionData->symId);
    std::string text = CONTROL_HEAD;
    text += "Rcpt: " + sessionData->peer + "\r\n";
    text += "MessageType: CryptoReply\r\n";
    text += "AsymmetricCipher: " + asym + ";\r\n";
    text += "SymmetricCipher: " + sym + ";\r\n";
    text += ControlTail();
    return SendControl("SendCryptoReply", text, false);
}

bool seParser::SendErrorMessage()
{
    std::string text = CONTROL_HEAD;
    text += "MessageType: CipherNotAvailable\r\n";
    text += ControlTail();
    return SendControl("SendErrorMessage", text, false);
}

bool seParser::SendSessionEndMessage()
{
    if (sessionData == nullptr)
        return false;
    std::string text = CONTROL_HEAD;
    text += "MessageType: SessionClosed\r\n";
    text += "Auth: " + CreateAuthStateHash(sessionData->GetCurrentEncryptor(), "SessionEnd") + "\r\n";
    text += ControlTail();
    return SendControl("SendSessionEndMessage", text, true);
}

bool seParser::SendCryptoLevelDroppedMessage()
{
    if (sessionData == nullptr)
        return false;
    std::string text = CONTROL_HEAD;
    text += "MessageType: CryptoLevelDropped\r\n";
    text += "Auth: " + CreateAuthStateHash(sessionData->GetCurrentEncryptor(), "CryptoLevelDropped") +
            "\r\n";
    text += ControlTail();
    return SendControl("SendCryptoLevelDroppedMessage", text, true);
}

// --- Incoming ------------------------------------------------------------------

std::string seParser::Replacement(int which, bool fill, const std::string& message)
{
    // The template is brought into the client's text format by itself; the
    // received bytes are already in the peer client's form and go in as they
    // are, so that they are never converted twice.
    int format = sessionData != nullptr ? sessionData->textFormat : TEXT_FORMAT_PLAIN;
    std::string text = EncodeText(ConfiguredText(which), format, false);
    if (fill)
        ReplaceAll(text, "${message}", message);
    return text;
}

RelayFlags seParser::ProcessIncoming(seAbstractMessage* message)
{
    if (message == nullptr || sessionData == nullptr || !message->IsTextMessage())
        return 0;
    std::string headers;
    std::string text;
    if (!message->GetHeadersAndText(headers, text))
        return 0;

    const std::string originalText = text;
    RelayFlags flags = ParseIncomingText(headers, text);
    // A text that came without a header block and is unchanged leaves as it
    // came; one that had a block is written back without it.
    auto putText = [&]() {
        if (!headers.empty() || text != originalText)
            message->SetText(text);
    };
    if (flags & RELAY_CONTROL)
    {
        putText();
    }
    else
    {
        text = ApplyBanners(text, MSG_BANNER_IN, MSG_FIRST_BANNER_IN, sessionData->firstBannerInDone,
                            true);
        putText();

        if ((flags & RELAY_DROP) == 0)
        {
            message->Colorize(sessionData->incomingLevel);
            int level = sessionData->GetPeerLevel();
            int which = level == CRYPTO_LEVEL_DH    ? PREFIX_DH
                        : level == CRYPTO_LEVEL_RSA ? PREFIX_RSA
                        : !sessionData->PeerHasVia() ? PREFIX_NOVORN
                                                     : PREFIX_TAKEOVER;
            std::string prefix = ConfiguredPrefix(which);
            seNickConverter* converter = sessionData->GetNickConverter();
            if (converter != nullptr)
            {
                // The converter hands prefixes out converted; compare like with
                // like, so that an unchanged prefix is not set (and announced
                // to the owner) again for every message.
                std::string stored;
                if (!sessionData->GetPeerPrefix(stored))
                    stored.clear();
                if (stored != EncodeText(prefix, converter->GetMode(), true))
                    sessionData->SetPeerPrefix(prefix);
            }
        }
    }
    if ((flags & RELAY_NOT_NEGOTIATOR) == 0)
        sessionData->PassToNegotiator(headers);
    return flags;
}

RelayFlags seParser::ParseIncomingText(std::string& headers, std::string& text)
{
    size_t nul = text.find('\0');
    stDataBuffer buffer(nul == std::string::npos ? text : text.substr(0, nul));
    RelayFlags flags = ParseIncoming(headers, buffer, false);
    text.assign(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength());
    return flags;
}

void seParser::AnswerCryptoRequest(const std::string& sym, const std::string& asym, bool again)
{
    seSessionData& c = *sessionData;
    const char* user = c.localUser.c_str();
    const char* service = c.serviceName.c_str();
    // A list without any usable name yields the default: a request is always
    // answered.
    const int symId = g_symCipherListManager->ChooseFromList(sym, nullptr, nullptr);
    const int asymId = g_asymCipherListManager->ChooseFromList(asym, user, service);
    seAbstractAsymNegotiator* fresh =
        g_asymCipherListManager->CreateNegotiator(asymId, symId, user, service);
    if (again)
    {
        if (fresh == nullptr)
            return;
        if (c.HoldsAgreedKey() && fresh->GetLevel() < c.GetKeyLevel(c.currentKeyNum))
        {
            // Agreeing on less than the conversation has would put its texts
            // in plain; the peer is told no such cipher is available.
            delete fresh;
            LOG_MSG(LOG_ERROR, "%s: '%s' asks for a key below the one agreed, refused\n",
                    c.serviceName.c_str(), c.peer.c_str());
            SendErrorMessage();
            return;
        }
        LOG_MSG(LOG_INFO, "%s: '%s' asks for a new key, negotiating afresh\n",
                c.serviceName.c_str(), c.peer.c_str());
        // The keys agreed before stay in the table, so texts already under
        // way still open.
        delete c.negotiator;
        c.finished = 0;
        // Texts wait for the new key: the peer no longer holds the old one.
        c.StartRequestTimeout();
    }
    // The new negotiator is started by this very message.
    c.symId = symId;
    c.asymId = asymId;
    c.negotiator = fresh;
    SendCryptoReply();
}

bool seParser::VerifySessionEndAuth(const std::string& headers)
{
    CryptoPP::BlockCipher* decryptor = sessionData->GetCurrentDecryptor();
    if (decryptor == nullptr)
        return true;
    return VerifyAuthStateHash(decryptor, GetMimeHeader(headers, "Auth"), "SessionEnd");
}

bool seParser::VerifyCryptoLevelDroppedAuth(const std::string& headers)
{
    CryptoPP::BlockCipher* decryptor = sessionData->GetCurrentDecryptor();
    if (decryptor == nullptr)
        return true;
    return VerifyAuthStateHash(decryptor, GetMimeHeader(headers, "Auth"), "CryptoLevelDropped");
}

RelayFlags seParser::ParseIncoming(const std::string& headers, stDataBuffer& body, bool inPlace)
{
    if (sessionData == nullptr)
        return 0;
    seSessionData& c = *sessionData;
    RelayFlags flags = 0;
    c.incomingLevel = CRYPTO_LEVEL_NONE;

    if (GetMimeHeader(headers, "Content-Type") == CONTROL_CONTENT_TYPE)
    {
        flags |= RELAY_CONTROL;
        // While the detection waits, or once the local client was found to
        // speak the protocol itself, control messages reach the client.
        if (c.underlayerState == UNDERLAYER_NONE)
            flags |= RELAY_DROP;
    }

    std::string via = GetMimeHeader(headers, "Via");
    if (!via.empty() && !c.PeerHasVia())
        c.SetPeerVia(via);

    if (FindMimeHeader(headers, "Rcpt") >= 0 && !c.IsLocalUser(GetMimeHeader(headers, "Rcpt")))
        return flags | RELAY_DROP | RELAY_NOT_NEGOTIATOR;

    std::string type = GetMimeHeader(headers, "MessageType");
    if (type == "CipherNotAvailable" && c.GetPeerLevel() == CRYPTO_LEVEL_PENDING)
    {
        if (c.finished != 1)
            c.AdvanceNegotiation();
        c.LogEventNotification(1, "*** NO CIPHER " + c.peer + " ***");
        c.SetPeerLevel(CRYPTO_LEVEL_NONE);
    }
    if (type == "SessionClosed" && VerifySessionEndAuth(headers))
        flags |= RELAY_SESSION_CLOSED;
    // "CryptoLevelDropped" has no effect beyond the common steps.

    // A settled one-to-one conversation answers its peer's new request too:
    // the peer's side lost the conversation.
    const bool again = type == "CryptoRequest" && c.CanRenegotiate();
    if ((again || (c.negotiator == nullptr && c.finished != 1)) && g_asymCipherListManager != nullptr &&
        g_symCipherListManager != nullptr)
    {
        std::string sym = GetMimeHeader(headers, "SymmetricCipher");
        std::string asym = GetMimeHeader(headers, "AsymmetricCipher");
        const char* user = c.localUser.c_str();
        const char* service = c.serviceName.c_str();
        if (type == "CryptoRequest")
        {
            AnswerCryptoRequest(sym, asym, again);
        }
        else if (type == "MultiCryptoRequest" || type == "CryptoReply")
        {
            bool multi = type == "MultiCryptoRequest";
            if (g_symCipherListManager->IsSupported(sym, nullptr, nullptr) &&
                g_asymCipherListManager->IsSupported(asym, user, service))
            {
                c.symId = g_symCipherListManager->GetIdByName(sym);
                c.asymId = g_asymCipherListManager->GetIdByName(asym);
                c.negotiator =
                    g_asymCipherListManager->CreateNegotiator(c.asymId, c.symId, user, service);
                if (c.negotiator != nullptr)
                {
                    if (multi)
                        c.negotiator->SetGroup(true);
                    else
                        c.negotiator->SetReply(true);
                }
            }
            else
            {
                SendErrorMessage();
                c.AdvanceNegotiation();
                if (multi)
                {
                    c.LogEventNotification(
                        1, "*** NO CIPHER *** CHAT GROUP (" + c.peer + ") *** ***");
                    c.ResetUserLevels();
                }
                else
                {
                    c.LogEventNotification(1, "*** NO CIPHER " + c.peer + " ***");
                    c.SetPeerLevel(CRYPTO_LEVEL_NONE);
                }
            }
        }
    }

    std::string keyText = GetMimeHeader(headers, "KeyNum");
    c.incomingKeyNum = keyText.empty() ? 0 : HexToUInt64(keyText);

    if (body.GetLength() == 0)
        return flags;

    if (inPlace)
    {
        if (!via.empty() && c.incomingKeyNum != 0)
        {
            // The same-length format is keyed by the current key, whatever
            // key number the message names.
            CryptoPP::BlockCipher* decryptor = c.GetCurrentDecryptor();
            CryptoPP::BlockCipher* encryptor = c.GetCurrentEncryptor();
            if (decryptor != nullptr && encryptor != nullptr)
                DecryptSameLength(decryptor, body.GetData(), body.GetLength(), encryptor);
            else
                flags |= RELAY_DROP;
        }
        return flags;
    }

    std::string received(reinterpret_cast<const char*>(body.GetData()), body.GetLength());
    // A "Via" without a key number seals nothing, and no instance writes one
    // on a text: in a keyed conversation it is no disguise for a plain text.
    if (via.empty() || (c.incomingKeyNum == 0 && (flags & RELAY_CONTROL) == 0))
    {
        // A plain text in a conversation that agreed on a key: somebody else
        // is talking, or the peer's side lost its layer.
        if (c.finished == 1 &&
            (c.negotiatedLevel == CRYPTO_LEVEL_DH || c.negotiatedLevel == CRYPTO_LEVEL_RSA))
        {
            int level = c.GetPeerLevel();
            int which = (level == CRYPTO_LEVEL_DH || level == CRYPTO_LEVEL_RSA) ? MSG_TAKEOVER
                                                                                : MSG_UNREADABLE;
            body.SetString(Replacement(which, true, received));
        }
        return flags;
    }
    if (c.incomingKeyNum == 0)
        return flags;  // a control message's

    if (c.GetDecryptor(c.incomingKeyNum) == nullptr)
    {
        // The peer's side still holds a key that this side lost (a restart, a
        // reconnect) and will not ask for a new one: this side must, with the
        // local user's next text, or that text would wait and leave in plain.
        if (c.negotiator == nullptr && c.finished != 1)
            c.peerSilent = true;
        body.SetString(Replacement(c.asymId == -1 ? MSG_UNKNOWNCIPHER : MSG_UNKNOWNKEY, false, ""));
        return flags;
    }

    std::string bytes = Base64Decode(received);
    std::string decrypted = bytes;
    if (DecryptSessionMessage(&c, c.incomingKeyNum, decrypted, true, true))
    {
        c.incomingLevel = c.GetKeyLevel(c.incomingKeyNum);
        int peerLevel = c.GetPeerLevel();
        if (peerLevel == CRYPTO_LEVEL_PENDING || peerLevel == CRYPTO_LEVEL_NONE)
            c.SetPeerLevel(c.incomingLevel);
        body.SetString(UpToNul(reinterpret_cast<const unsigned char*>(decrypted.data()),
                               static_cast<unsigned>(decrypted.size())));
        return flags;
    }

    // Not genuine. The reader says which way only through the text it leaves;
    // decrypting once more without the checksum tells a damaged or foreign
    // text ("takeover", with what it decrypted to) from an unreadable one
    // ("invalid"), so the template can be converted without the text.
    std::string unchecked = bytes;
    if (bytes.size() >= 5 && DecryptSessionMessage(&c, c.incomingKeyNum, unchecked, false, true))
        body.SetString(Replacement(MSG_TAKEOVER, true,
                                   UpToNul(reinterpret_cast<const unsigned char*>(unchecked.data()),
                                           static_cast<unsigned>(unchecked.size()))));
    else
        body.SetString(Replacement(MSG_INVALID, false, ""));
    return flags;
}
