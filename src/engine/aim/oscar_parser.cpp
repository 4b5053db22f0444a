#include "engine/aim/oscar_parser.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/aim/oscar_frame.h"
#include "engine/sessiondata.h"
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

    std::vector<std::pair<size_t, std::string>> opened;
    const std::vector<oscarTextPart> parts = frame->GetTextParts();
    for (size_t i = 0; i < parts.size(); ++i)
    {
        const oscarTextPart& part = parts[i];
        const size_t nul = part.text.find('\0');
        if (part.primary || part.state != OSCAR_TEXT_READ || nul == std::string::npos)
            continue;
        // Only a text that a peer's instance sealed: anything else reaches
        // the client as it came.
        std::string headers = part.text.substr(nul + 1);
        if (GetMimeHeader(headers, "KeyNum").empty() || GetMimeHeader(headers, "Via").empty())
            continue;
        std::string text = part.text.substr(0, nul);
        ParseIncomingText(headers, text);
        opened.emplace_back(i, text);
    }
    // A text that cannot be written back stays sealed, which shows nothing.
    if (!opened.empty())
        frame->SetTextParts(opened);
    return seParser::ProcessIncoming(message);
}
