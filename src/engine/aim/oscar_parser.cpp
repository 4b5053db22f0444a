#include "engine/aim/oscar_parser.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/aim/oscar_frame.h"
#include "engine/sessiondata.h"
#include "tools/log.h"
#include "tools/mime.h"

oscarParser::oscarParser(seSessionData* data) : seParser(data)
{
}

oscarParser::~oscarParser() = default;

RelayFlags oscarParser::ProcessOutgoing(seAbstractMessage* message)
{
    oscarFrame* frame = message != nullptr ? FrameOf(message) : nullptr;
    if (frame == nullptr || sessionData == nullptr || sessionData->currentKeyNum == 0 ||
        !message->IsTextMessage())
        return seParser::ProcessOutgoing(message);

    std::vector<std::pair<size_t, std::string>> sealed;
    const std::vector<oscarTextPart> parts = frame->GetTextParts();
    for (size_t i = 0; i < parts.size(); ++i)
    {
        const oscarTextPart& part = parts[i];
        if (part.state != OSCAR_TEXT_READ)
        {
            if (part.primary)
                continue;  // the engine says why
            return Withhold(message, (std::string("one of its texts cannot be read: ") +
                                      part.problem).c_str());
        }
        // Only the visible part is sealed: one with nothing in front of a
        // hidden block would otherwise leave that block as it came.
        std::string text = OscarVisibleText(part.text);
        if (text.empty() && OscarHasHiddenBytes(part.text))
            return Withhold(message, "it holds nothing but bytes behind a NUL");
        if (part.primary || text.empty())
            continue;  // the primary text is the engine's
        std::string headers;
        const int result = EncryptText(headers, text);
        if (result < 0)
            return Withhold(message, EncryptFailureText(result));
        if (result == ENCRYPT_DONE)
            sealed.emplace_back(i, text + std::string(1, '\0') + headers);
    }
    if (!sealed.empty() && !frame->SetTextParts(sealed))
        return Withhold(message, "the encrypted text does not fit into the message");

    oscarFrame::Sealing whole(*frame);
    return seParser::ProcessOutgoing(message);
}

RelayFlags oscarParser::ProcessIncoming(seAbstractMessage* message)
{
    oscarFrame* frame = message != nullptr ? FrameOf(message) : nullptr;
    if (frame == nullptr || sessionData == nullptr || !message->IsTextMessage())
        return seParser::ProcessIncoming(message);

    // In a conversation that agreed on a key a plain text is shown as one
    // that did not come through it. One that cannot be read, or whose mark
    // does not fit into the frame, would reach the client as if it had: such
    // a frame is not forwarded.
    const seSessionData& c = *sessionData;
    const bool keyed = c.finished == 1 &&
                       (c.negotiatedLevel == CRYPTO_LEVEL_DH || c.negotiatedLevel == CRYPTO_LEVEL_RSA);
    const auto refuse = [&](const char* reason, const char* detail) {
        LOG_MSG(LOG_ERROR, "%s: text from '%s' not forwarded: %s%s\n", c.serviceName.c_str(),
                c.peer.c_str(), reason, detail);
        return RELAY_DROP;
    };
    const unsigned refused = frame->GetRefusedRewrites();

    std::vector<std::pair<size_t, std::string>> rewritten;
    const std::vector<oscarTextPart> parts = frame->GetTextParts();
    for (size_t i = 0; i < parts.size(); ++i)
    {
        const oscarTextPart& part = parts[i];
        if (part.state != OSCAR_TEXT_READ)
        {
            if (keyed)
                return refuse("one of its texts cannot be read: ", part.problem);
            continue;
        }
        if (part.primary)
            continue;  // the engine's
        // Every other text is read as the engine reads the primary one: one
        // that a peer's instance sealed is opened, a plain one is marked. Of
        // hidden blocks only one that seals its text is read.
        const size_t nul = part.text.find('\0');
        std::string headers = nul == std::string::npos ? std::string() : part.text.substr(nul + 1);
        if (GetMimeHeader(headers, "KeyNum").empty() || GetMimeHeader(headers, "Via").empty())
            headers.clear();
        const std::string visible = OscarVisibleText(part.text);
        std::string text = visible;
        ParseIncomingText(headers, text);
        if (!headers.empty() || text != visible)
            rewritten.emplace_back(i, text);
    }
    if (!rewritten.empty())
        frame->SetTextParts(rewritten);

    const RelayFlags flags = seParser::ProcessIncoming(message);
    if (keyed && frame->GetRefusedRewrites() != refused)
        return flags | refuse("one of its texts could not be written back", "");
    return flags;
}
