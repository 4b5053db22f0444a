/*
 * Gives the AIM service its listener: seMainConnection gets the bind address, port, service index
 * and mode under the tag "AIM", and each accepted socket becomes an aimSessionConnection.
 */
#include "engine/aim/aim_mainconnection.h"

#include "engine/aim/aim_sessionconnection.h"

aimMainConnection::aimMainConnection(const char* bindAddress, unsigned short port,
                                     int serviceIndex, int mode)
    : seMainConnection(bindAddress, port, "AIM", serviceIndex, mode)
{
}

aimMainConnection::~aimMainConnection() = default;

seSessionConnection* aimMainConnection::CreateSessionConnection(seMainConnection* owner,
                                                                stSocket* socket)
{
    return new aimSessionConnection(owner, socket);
}
