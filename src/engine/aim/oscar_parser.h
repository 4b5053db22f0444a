// The conversation parser of the AIM and ICQ modules: the engine's, with both
// crypt steps of a conversation seeing every text of a frame.
//
// One OSCAR frame may carry several texts (one text fragment per character
// set, a message text in front of a plugin text, a repeated TLV); the engine
// knows one. In a keyed conversation every other text is sealed here first,
// and the engine is handed the visible part of the one it knows; the client's
// own hidden blocks are not carried over. What cannot be sealed never leaves.
// Toward the client every other text is opened or, plain in a keyed
// conversation, marked as the engine marks the one it knows; what cannot be
// marked is not forwarded.
#ifndef VORN_ENGINE_AIM_OSCAR_PARSER_H
#define VORN_ENGINE_AIM_OSCAR_PARSER_H

#include "engine/parser.h"

class oscarFrame;

class oscarParser : public seParser
{
public:
    explicit oscarParser(seSessionData* data);
    ~oscarParser() override;

    RelayFlags ProcessOutgoing(seAbstractMessage* message) override;
    // The further texts are read first, so that the client can read
    // whichever text it shows, and tell a plain one from a sealed one.
    RelayFlags ProcessIncoming(seAbstractMessage* message) override;

protected:
    // The frame of a message of the module; null for any other message.
    virtual oscarFrame* FrameOf(seAbstractMessage* message) = 0;
};

#endif
