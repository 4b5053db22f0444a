/*
 * Gives the OSCAR parser the frame inside each AIM message; any message that is not an aimMessage
 * yields no frame.
 */
#include "engine/aim/aim_parser.h"

#include "engine/aim/aim_message.h"

aimParser::aimParser(seSessionData* data) : oscarParser(data)
{
}

aimParser::~aimParser() = default;

oscarFrame* aimParser::FrameOf(seAbstractMessage* message)
{
    aimMessage* m = dynamic_cast<aimMessage*>(message);
    return m != nullptr ? &m->Frame() : nullptr;
}
