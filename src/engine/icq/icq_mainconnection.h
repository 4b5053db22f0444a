// The listener of one ICQ service: its sessions are ICQ session connections.
#ifndef VORN_ENGINE_ICQ_ICQ_MAINCONNECTION_H
#define VORN_ENGINE_ICQ_ICQ_MAINCONNECTION_H

#include "engine/mainconnection.h"

class icqMainConnection : public seMainConnection
{
public:
    icqMainConnection(const char* bindAddress, unsigned short port, int serviceIndex, int mode);
    ~icqMainConnection() override;

    seSessionConnection* CreateSessionConnection(seMainConnection* owner, stSocket* socket) override;
};

#endif
