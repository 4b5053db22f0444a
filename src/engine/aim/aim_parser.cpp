#include "engine/aim/aim_parser.h"

aimParser::aimParser(seSessionData* data) : seParser(data)
{
}

aimParser::~aimParser() = default;
