// The Yahoo conversation parser: the engine's control-message layer, which
// withholds the texts of a conversation whose negotiation could not go on.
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

    // Withholds (logged) an unencrypted text of a conversation that
    // withholds its texts; otherwise the engine's.
    RelayFlags ProcessOutgoing(seAbstractMessage* message) override;
    RelayFlags ProcessIncoming(seAbstractMessage* message) override;
    // Puts the "unknownkey" replacement text in place of the text, coloured
    // like any text that arrives without its key.
    void ShowUnknownKey(seAbstractMessage* message);
};

#endif
