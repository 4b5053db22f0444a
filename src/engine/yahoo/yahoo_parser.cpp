#include "engine/yahoo/yahoo_parser.h"

#include "engine/yahoo/yahoo_sessiondata.h"
#include "tools/config.h"

yahooParser::yahooParser(seSessionData* data) : seParser(data)
{
}

yahooParser::~yahooParser() = default;

RelayFlags yahooParser::ProcessOutgoing(seAbstractMessage* message)
{
    // Also a text held for the key and released when the wait ran out: the
    // key the wait was for can no longer come.
    yahooSessionData* c = dynamic_cast<yahooSessionData*>(sessionData);
    if (c == nullptr || message == nullptr || !message->IsTextMessage())
        return seParser::ProcessOutgoing(message);
    if (c->LostItsKey())
    {
        c->WithholdUntilKeyed();
        return Withhold(message, "its conference lost its key and agreed on no new one");
    }
    if (c->WithholdsTexts())
        return Withhold(message, "its key negotiation could not be sent");
    return seParser::ProcessOutgoing(message);
}

RelayFlags yahooParser::ProcessIncoming(seAbstractMessage* message)
{
    return seParser::ProcessIncoming(message);
}

void yahooParser::ShowUnknownKey(seAbstractMessage* message)
{
    message->SetText(Replacement(MSG_UNKNOWNKEY, false, ""));
    message->Colorize(CRYPTO_LEVEL_NONE);
}
