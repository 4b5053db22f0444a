// The Yahoo conversation parser: the engine's control-message layer as it is.
// The connection points it at the conversation of each packet around every
// crypt step and idle sweep, and back at its own conversation afterwards.
#ifndef VORN_ENGINE_YAHOO_YAHOO_PARSER_H
#define VORN_ENGINE_YAHOO_YAHOO_PARSER_H

#include "engine/parser.h"

class yahooParser : public seParser
{
public:
    explicit yahooParser(seSessionData* data);
    ~yahooParser() override;

    RelayFlags ProcessOutgoing(seAbstractMessage* message) override;
    RelayFlags ProcessIncoming(seAbstractMessage* message) override;
};

#endif
