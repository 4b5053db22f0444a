// The listener of one AIM service: its sessions are AIM session connections.
#ifndef VORN_ENGINE_AIM_AIM_MAINCONNECTION_H
#define VORN_ENGINE_AIM_AIM_MAINCONNECTION_H

#include "engine/mainconnection.h"

class aimMainConnection : public seMainConnection
{
public:
    aimMainConnection(const char* bindAddress, unsigned short port, int serviceIndex, int mode);
    ~aimMainConnection() override;

    seSessionConnection* CreateSessionConnection(seMainConnection* owner, stSocket* socket) override;
};

#endif
