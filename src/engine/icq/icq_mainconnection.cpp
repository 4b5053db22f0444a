/*
 * Registers a listener under the service name "ICQ" with the caller's index and mode, and turns
 * each accepted socket into an ICQ session connection owned by the given main connection.
 */
#include "engine/icq/icq_mainconnection.h"

#include "engine/icq/icq_sessionconnection.h"

icqMainConnection::icqMainConnection(const char* bindAddress, unsigned short port,
                                     int serviceIndex, int mode)
    : seMainConnection(bindAddress, port, "ICQ", serviceIndex, mode)
{
}

icqMainConnection::~icqMainConnection() = default;

seSessionConnection* icqMainConnection::CreateSessionConnection(seMainConnection* owner,
                                                                stSocket* socket)
{
    return new icqSessionConnection(owner, socket);
}
