// The AIM conversation parser: the engine's parser as it is.
#ifndef VORN_ENGINE_AIM_AIM_PARSER_H
#define VORN_ENGINE_AIM_AIM_PARSER_H

#include "engine/parser.h"

class aimParser : public seParser
{
public:
    explicit aimParser(seSessionData* data);
    ~aimParser() override;
};

#endif
