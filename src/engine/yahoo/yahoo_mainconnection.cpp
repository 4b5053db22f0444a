/*
 * Yahoo listener: it passes the service name "YAHOO" to the base listener and turns each accepted
 * socket into a Yahoo session connection, and does nothing when a session ends or the listener
 * idles.
 */
#include "engine/yahoo/yahoo_mainconnection.h"

#include "engine/yahoo/yahoo_sessionconnection.h"

yahooMainConnection::yahooMainConnection(const char* bindAddress, unsigned short port,
                                         int serviceIndex, int mode)
    : seMainConnection(bindAddress, port, "YAHOO", serviceIndex, mode)
{
}

yahooMainConnection::~yahooMainConnection() = default;

void yahooMainConnection::OnSessionEnded(seSessionConnection*)
{
}

void yahooMainConnection::OnIdle()
{
}

seSessionConnection* yahooMainConnection::CreateSessionConnection(seMainConnection* owner,
                                                                  stSocket* socket)
{
    // The new session is returned without being stored here.
    return new yahooSessionConnection(owner, socket);
}
