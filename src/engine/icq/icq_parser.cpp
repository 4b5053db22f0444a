/*
 * Adapts the OSCAR parser to ICQ. Banner templates have their CRLFs turned into RTF paragraph
 * marks, and the message is reduced to plain text before the base expansion. Only ICQ messages
 * yield a frame.
 */
#include "engine/icq/icq_parser.h"

#include "engine/icq/icq_message.h"
#include "tools/text.h"

icqParser::icqParser(seSessionData* data) : oscarParser(data)
{
}

icqParser::~icqParser() = default;

std::string icqParser::ExpandTemplate(const std::string& templ, const std::string& message)
{
    std::string t;
    t.reserve(templ.size());
    for (size_t i = 0; i < templ.size(); ++i)
    {
        // Only a CR directly followed by LF is replaced: "a\r\nb" becomes "a\par b", while a lone
        // CR or LF is copied as it is.
        if (templ[i] == '\r' && i + 1 < templ.size() && templ[i + 1] == '\n')
        {
            t += "\\par ";
            ++i;
        }
        else
            t += templ[i];
    }
    std::string m = message;
    RtfToText(m);
    return seParser::ExpandTemplate(t, m);
}

oscarFrame* icqParser::FrameOf(seAbstractMessage* message)
{
    icqMessage* m = dynamic_cast<icqMessage*>(message);
    // Null for any other message type, such as the generic messages of a plain proxy session.
    return m != nullptr ? &m->Frame() : nullptr;
}
