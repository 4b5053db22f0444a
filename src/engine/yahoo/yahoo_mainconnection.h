// The listener of one configured Yahoo service: every accepted client becomes
// a Yahoo session connection.
#ifndef VORN_ENGINE_YAHOO_YAHOO_MAINCONNECTION_H
#define VORN_ENGINE_YAHOO_YAHOO_MAINCONNECTION_H

#include "engine/mainconnection.h"

class yahooMainConnection : public seMainConnection
{
public:
    // The service name is "YAHOO".
    yahooMainConnection(const char* bindAddress, unsigned short port, int serviceIndex, int mode);
    ~yahooMainConnection() override;

    void OnSessionEnded(seSessionConnection* session) override;
    void OnIdle() override;
    seSessionConnection* CreateSessionConnection(seMainConnection* owner, stSocket* socket) override;
};

#endif
