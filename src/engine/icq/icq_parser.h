// The ICQ conversation parser: the engine's parser, each text of a frame
// sealed in a keyed conversation and read on its way to the client
// (oscarParser), with banner templates expanded so that they fit into RTF
// texts.
#ifndef VORN_ENGINE_ICQ_ICQ_PARSER_H
#define VORN_ENGINE_ICQ_ICQ_PARSER_H

#include <string>

#include "engine/aim/oscar_parser.h"

class icqParser : public oscarParser
{
public:
    explicit icqParser(seSessionData* data);
    ~icqParser() override;

    // Line ends of the template become RTF paragraph marks, and an RTF
    // message is inserted as its plain text.
    std::string ExpandTemplate(const std::string& templ, const std::string& message) override;

protected:
    oscarFrame* FrameOf(seAbstractMessage* message) override;
};

#endif
