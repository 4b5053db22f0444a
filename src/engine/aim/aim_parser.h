// The AIM conversation parser: the engine's parser, each text of a frame
// sealed in a keyed conversation and read on its way to the client
// (oscarParser).
#ifndef VORN_ENGINE_AIM_AIM_PARSER_H
#define VORN_ENGINE_AIM_AIM_PARSER_H

#include "engine/aim/oscar_parser.h"

class aimParser : public oscarParser
{
public:
    explicit aimParser(seSessionData* data);
    ~aimParser() override;

protected:
    oscarFrame* FrameOf(seAbstractMessage* message) override;
};

#endif
