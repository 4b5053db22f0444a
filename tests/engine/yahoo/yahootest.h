// Test support for the Yahoo module: YMSG packet bytes, loopback socket
// pairs, a Yahoo connection driven by hand, and reading packets off a
// descriptor.
#ifndef VORN_TESTS_ENGINE_YAHOO_YAHOOTEST_H
#define VORN_TESTS_ENGINE_YAHOO_YAHOOTEST_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/convnet.h"
#include "engine/parser.h"
#include "engine/testnet.h"
#include "engine/yahoo/yahoo_message.h"
#include "engine/yahoo/yahoo_sessionconnection.h"
#include "tools/mime.h"
#include "tools/socket.h"

namespace yahootest {

const std::string SEP("\xC0\x80", 2);

using KeyList = std::vector<std::pair<int, std::string>>;

// The payload of the pairs, in order.
inline std::string Pairs(const KeyList& keys)
{
    std::string out;
    for (const auto& k : keys)
        out += std::to_string(k.first) + SEP + k.second + SEP;
    return out;
}

// A whole packet: magic, version 10, length, service, status, session id
// (given as its four wire bytes), payload.
inline std::string Packet(uint16_t service, const std::string& payload,
                          const std::string& sessionBytes = std::string(4, '\0'),
                          const std::string& status = std::string("\0\0\0\0", 4))
{
    std::string out = "YMSG";
    out += std::string("\0\0\0\x0A", 4);
    out += static_cast<char>((payload.size() >> 8) & 0xFF);
    out += static_cast<char>(payload.size() & 0xFF);
    out += static_cast<char>(service >> 8);
    out += static_cast<char>(service & 0xFF);
    out += status;
    out += sessionBytes;
    out += payload;
    return out;
}

// A message as if read from a side.
inline std::unique_ptr<yahooMessage> Message(uint16_t service, const KeyList& keys, bool fromServer)
{
    std::unique_ptr<yahooMessage> m(new yahooMessage());
    m->SetService(service);
    m->SetFromServer(fromServer);
    m->SetPayload(Pairs(keys));
    return m;
}

// Two ends of one TCP connection on 127.0.0.1 with an ephemeral port.
struct LoopbackPair
{
    LoopbackPair()
    {
        stServerSocket listener;
        if (!listener.Listen(stIPV4Address(0x7F000001, 0)))
            return;
        stIPV4Address local;
        listener.GetLocal(local);
        near.reset(new stSocket());
        near->SetTimeout(3);
        if (!near->Connect(stIPV4Address(0x7F000001, local.GetPort())))
            return;
        far = listener.Accept(2000);
        if (far)
            far->SetTimeout(3);
        near->SetFlags(ST_SOCKET_WAITALL);
        if (far)
            far->SetFlags(ST_SOCKET_WAITALL);
    }
    bool Ok() const { return near && far; }
    bool Send(const std::string& bytes)
    {
        near->Write(bytes.data(), bytes.size());
        return !near->Error() && near->LastCount() == bytes.size();
    }

    std::unique_ptr<stSocket> near;
    std::unique_ptr<stSocket> far;
};

// Reads one packet from a descriptor; null on timeout, close or a short packet.
inline std::unique_ptr<yahooMessage> ReadPacketFd(int fd, bool fromServer, int timeoutMs = 2000)
{
    std::string head = testnet::ReadFd(fd, YAHOO_HEADER_LENGTH, timeoutMs);
    if (head.size() != YAHOO_HEADER_LENGTH)
        return nullptr;
    size_t length = (static_cast<unsigned char>(head[8]) << 8) | static_cast<unsigned char>(head[9]);
    std::string payload = testnet::ReadFd(fd, length, timeoutMs);
    if (payload.size() != length)
        return nullptr;
    std::unique_ptr<yahooMessage> m(new yahooMessage());
    m->SetService(static_cast<uint16_t>((static_cast<unsigned char>(head[10]) << 8) |
                                        static_cast<unsigned char>(head[11])));
    m->SetFromServer(fromServer);
    m->SetPayload(payload);
    uint32_t id;
    memcpy(&id, head.data() + 16, 4);
    m->SetSessionId(id);
    return m;
}

// Every packet waiting on the descriptor.
inline std::vector<std::unique_ptr<yahooMessage>> TakePackets(int fd, bool fromServer)
{
    std::vector<std::unique_ptr<yahooMessage>> out;
    while (!testnet::Silent(fd, 0))
    {
        std::unique_ptr<yahooMessage> m = ReadPacketFd(fd, fromServer, 300);
        if (!m)
            break;
        out.push_back(std::move(m));
    }
    return out;
}

// Every packet waiting on the descriptor, as its bytes came.
inline std::vector<std::string> TakeRawPackets(int fd)
{
    std::vector<std::string> out;
    while (!testnet::Silent(fd, 0))
    {
        std::string head = testnet::ReadFd(fd, YAHOO_HEADER_LENGTH, 300);
        if (head.size() != YAHOO_HEADER_LENGTH)
            break;
        size_t length = (static_cast<unsigned char>(head[8]) << 8) | static_cast<unsigned char>(head[9]);
        std::string payload = testnet::ReadFd(fd, length, 300);
        if (payload.size() != length)
            break;
        out.push_back(head + payload);
    }
    return out;
}

// A configuration of the given elements (after the logs), with every log
// level but the traffic dumps in its log file.
class Config : public testnet::ScopedConfig
{
public:
    explicit Config(const std::string& content) : testnet::ScopedConfig(content, false) {}
};

// The control text a control packet carries, "" for any other packet.
inline std::string ControlText(yahooMessage& m)
{
    std::string v = m.GetKey(63);
    return v.compare(0, 7, ";VORN\r\n") == 0 ? v.substr(7) : std::string();
}

// A Yahoo connection with socket pairs for its client and server sides and
// its conversation objects, driven by hand (no thread).
class Connection : public yahooSessionConnection
{
public:
    Connection() : yahooSessionConnection(nullptr, nullptr)
    {
        stSocket* client = testnet::SocketPair(clientFd);
        stSocket* server = testnet::SocketPair(serverFd);
        clientSocket = client;
        serverSocket = server;
        SetRelayModes();
        genericProxy = 0;
        sessionData = CreateSessionData();
        parser = CreateParser();
        nickConverter = CreateNickConverter();
        sessionData->serviceName = "YAHOO";
    }
    ~Connection() override
    {
        OnSessionEnd();
        Cleanup();
        ::close(clientFd);
        ::close(serverFd);
    }

    // One pass of the session loop (relay, own housekeeping, the pass hook,
    // idle hook).
    bool Pass()
    {
        bool ok = RelayMessages();
        seSessionData* own = GetSessionData();
        own->CheckUserTimeouts();
        if (own->IsReadyToRelay())
        {
            own->FlushQueue(true);
            own->FlushQueue(false);
        }
        own->CheckUnderlayerWait();
        OnLoop();
        OnIdle();
        return ok;
    }

    void ClientSends(uint16_t service, const KeyList& keys)
    {
        testnet::WriteFd(clientFd, Packet(service, Pairs(keys)));
    }
    void ServerSends(uint16_t service, const KeyList& keys,
                     const std::string& sessionBytes = std::string(4, '\0'))
    {
        testnet::WriteFd(serverFd, Packet(service, Pairs(keys), sessionBytes));
    }
    std::vector<std::unique_ptr<yahooMessage>> TakeServerPackets() { return TakePackets(serverFd, false); }
    std::vector<std::unique_ptr<yahooMessage>> TakeClientPackets() { return TakePackets(clientFd, true); }

    // Something waits to be read on the client or the server side.
    bool HasInput() const
    {
        pollfd fds[2] = {{clientSocket != nullptr ? clientSocket->GetDescriptor() : -1, POLLIN, 0},
                         {serverSocket != nullptr ? serverSocket->GetDescriptor() : -1, POLLIN, 0}};
        return poll(fds, 2, 0) > 0;
    }

    yahooSessionData* Own() const { return static_cast<yahooSessionData*>(GetSessionData()); }

    // Runs before each packet is written, with the packet and its direction.
    std::function<void(seAbstractMessage*, bool)> beforeWrite;
    void OnBeforeWrite(seAbstractMessage* message, bool clientToServer) override
    {
        if (beforeWrite)
            beforeWrite(message, clientToServer);
    }

    int clientFd = -1;
    int serverFd = -1;
};

// Instances of the relay, each with its client, joined by a network that
// passes their packets as the Yahoo server would: texts and notices to the
// user key 5 names (key 4 set to the sender), conference invitations (key 50
// the inviter, 52 the others invited along, 53 the members in the room),
// joins, departures and texts to the room's members. Driven by hand, on the
// test's clock. Names without an instance (strangers, users without the
// system) only show in the record of what passed.
class Network
{
public:
    struct Passed
    {
        std::string from;
        std::string to;
        uint16_t service;
        std::string control;  // the control text, "" for any other packet
        std::string bytes;    // the whole packet as the sender wrote it
    };

    // The instance of a user, logged in.
    Connection& Add(const std::string& name)
    {
        std::unique_ptr<Connection>& conn = instances[name];
        conn.reset(new Connection());
        conn->Own()->localUser = name;
        return *conn;
    }
    Connection& operator[](const std::string& name) { return *instances.at(name); }

    // The user's client sends a packet, or types a text to a peer.
    void ClientSends(const std::string& name, uint16_t service, const KeyList& keys)
    {
        instances.at(name)->ClientSends(service, keys);
    }
    void Type(const std::string& from, const std::string& to, const std::string& text)
    {
        ClientSends(from, 6, {{1, from}, {5, to}, {14, text}});
    }
    // A packet from the server to the user: what anyone on the network (a
    // stranger too) can make reach it.
    void ServerSends(const std::string& to, uint16_t service, const KeyList& keys)
    {
        instances.at(to)->ServerSends(service, keys);
    }

    // Relays, passes packets on and moves the clock a second at a time.
    void Run(int seconds = 20)
    {
        for (int i = 0; i < seconds; ++i)
        {
            Step();
            clock->Advance(1);
        }
        Step();
    }
    // Relays and passes packets on until nothing moves, without time passing.
    void Step()
    {
        for (int round = 0; round < 50; ++round)
        {
            bool moved = false;
            for (auto& entry : instances)
            {
                Connection& conn = *entry.second;
                conn.Pass();
                for (int i = 0; i < 1000 && conn.HasInput(); ++i)
                    conn.Pass();
            }
            for (auto& entry : instances)
                for (std::unique_ptr<yahooMessage>& m : entry.second->TakeServerPackets())
                {
                    Route(entry.first, *m);
                    moved = true;
                }
            if (!moved)
                return;
        }
    }

    // What the user's client was given since the last call.
    std::vector<std::unique_ptr<yahooMessage>> TakeClientPackets(const std::string& name)
    {
        return instances.at(name)->TakeClientPackets();
    }
    // The packets that passed to a user, or from one.
    std::vector<Passed> To(const std::string& name) const
    {
        std::vector<Passed> out;
        for (const Passed& p : passed)
            if (p.to == name)
                out.push_back(p);
        return out;
    }
    std::vector<Passed> From(const std::string& name) const
    {
        std::vector<Passed> out;
        for (const Passed& p : passed)
            if (p.from == name)
                out.push_back(p);
        return out;
    }
    // The control texts of a kind ("MessageType", else "DH-MessageType")
    // that passed to a user.
    int Controls(const std::string& kind, const std::string& to) const
    {
        int count = 0;
        for (const Passed& p : To(to))
        {
            std::string type = GetMimeHeader(p.control, "MessageType");
            if (type.empty())
                type = GetMimeHeader(p.control, "DH-MessageType");
            count += type == kind ? 1 : 0;
        }
        return count;
    }

    // Delivers the packets kept back, in order.
    void Release()
    {
        std::vector<Held> kept;
        kept.swap(held);
        for (const Held& h : kept)
            Write(h.to, h.service, h.payload);
    }

    convnet::ScopedClock* clock = nullptr;
    std::vector<Passed> passed;
    std::map<std::string, std::vector<std::string>> rooms;
    // Packets that pass the network but are kept back until Release: once
    // one is kept, the later ones from the same sender to the same user are
    // kept too, so that they arrive in order.
    std::function<bool(const Passed&)> hold;

private:
    struct Held
    {
        std::string from;
        std::string to;
        uint16_t service;
        std::string payload;
    };

    void Deliver(const std::string& from, const std::string& to, uint16_t service,
                 const std::string& payload, const std::string& control, const std::string& bytes)
    {
        passed.push_back(Passed{from, to, service, control, bytes});
        bool keep = hold && hold(passed.back());
        for (const Held& h : held)
            keep = keep || (h.from == from && h.to == to);
        if (keep)
            held.push_back(Held{from, to, service, payload});
        else
            Write(to, service, payload);
    }

    void Write(const std::string& to, uint16_t service, const std::string& payload)
    {
        auto it = instances.find(to);
        if (it != instances.end())
            testnet::WriteFd(it->second->serverFd, Packet(service, payload));
    }

    void Route(const std::string& from, yahooMessage& m)
    {
        const uint16_t service = m.GetService();
        const std::string bytes = m.BuildPacket();
        const std::string control = ControlText(m);
        const std::string room = m.GetKey(57);
        std::vector<std::string>& members = rooms[room];
        switch (service)
        {
        case 6:
        case 77:
            m.SetKey(4, from);
            Deliver(from, m.GetKey(5), service, m.GetPayload(), control, bytes);
            break;
        case 24:
        {
            // The invitation names the inviter, the others invited along and
            // the members already in the room.
            if (std::find(members.begin(), members.end(), from) == members.end())
                members.push_back(from);
            std::vector<std::string> invitees;
            for (int n = 0; !m.GetInvitee(n).empty(); ++n)
                invitees.push_back(m.GetInvitee(n));
            for (const std::string& to : invitees)
            {
                KeyList invitation = {{57, room}, {50, from}};
                for (const std::string& other : invitees)
                    if (other != to)
                        invitation.emplace_back(52, other);
                for (const std::string& member : members)
                    if (member != from)
                        invitation.emplace_back(53, member);
                Deliver(from, to, 24, Pairs(invitation), "", bytes);
            }
            break;
        }
        case 25:
            for (const std::string& member : members)
                Deliver(from, member, 25, Pairs({{57, room}, {53, from}}), "", bytes);
            members.push_back(from);
            break;
        case 27:
            members.erase(std::remove(members.begin(), members.end(), from), members.end());
            for (const std::string& member : members)
                Deliver(from, member, 27, Pairs({{57, room}, {56, from}}), "", bytes);
            break;
        case 29:
            for (const std::string& member : members)
                if (member != from)
                    Deliver(from, member, 29, Pairs({{57, room}, {3, from}, {14, m.GetKey(14)}}), "",
                            bytes);
            break;
        default:
            passed.push_back(Passed{from, "", service, control, bytes});
            break;
        }
    }

    std::map<std::string, std::unique_ptr<Connection>> instances;
    std::vector<Held> held;
};

}  // namespace yahootest

#endif
