#include "engine/yahoo/yahoo_parser.h"

yahooParser::yahooParser(seSessionData* data) : seParser(data)
{
}

yahooParser::~yahooParser() = default;

RelayFlags yahooParser::ProcessOutgoing(seAbstractMessage* message)
{
    return seParser::ProcessOutgoing(message);
}

RelayFlags yahooParser::ProcessIncoming(seAbstractMessage* message)
{
    return seParser::ProcessIncoming(message);
}
