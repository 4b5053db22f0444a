#include "engine/aim/oscar_parser.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/aim/oscar_frame.h"
#include "engine/sessiondata.h"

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
