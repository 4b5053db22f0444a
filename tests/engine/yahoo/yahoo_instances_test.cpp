// Two and three instances of the relay, driven by hand on the test's clock and
// joined by a network that passes their packets as the Yahoo server would:
// real negotiations, and what strangers on the network can make the relay do.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/convnet.h"
#include "engine/yahoo/yahoo_sessionconnection.h"
#include "tools/mime.h"
#include "yahootest.h"

using namespace yahootest;

namespace
{

// The texts of a service the user's client was given since the last look, in
// order.
std::vector<std::string> Shown(Network& net, const std::string& name, uint16_t service)
{
    std::vector<std::string> texts;
    for (const auto& m : net.TakeClientPackets(name))
        if (m->GetService() == service)
            texts.push_back(m->GetKey(14));
    return texts;
}

class YahooInstances : public ::testing::Test
{
protected:
    YahooInstances()
        : config("<messages></messages><parameters><allowunderlayervornflow>0</allowunderlayervornflow>"
                 "</parameters><yahoo><parameters><colorize>0</colorize></parameters></yahoo>")
    {
        net.clock = &clock;
    }

    // No packet that passed the network holds the word.
    void ExpectNeverInPlain(const std::string& word)
    {
        for (const Network::Passed& p : net.passed)
            EXPECT_EQ(std::string::npos, p.bytes.find(word)) << word << " from " << p.from << " to " << p.to;
    }

    convnet::ScopedClock clock;
    convnet::ScopedRegistries registries;
    Config config;
    Network net;
};

TEST_F(YahooInstances, TwoInstancesAgreeAndTheirTextsCrossEncrypted)
{
    net.Add("alice");
    net.Add("bob");
    net.Type("alice", "bob", "tulip one");
    net.Run();
    EXPECT_EQ(std::vector<std::string>{"tulip one"}, Shown(net, "bob", 6));
    net.Type("bob", "alice", "orchid two");
    net.Run(2);
    EXPECT_EQ(std::vector<std::string>{"orchid two"}, Shown(net, "alice", 6));
    EXPECT_EQ(1, net.Controls("CryptoRequest", "bob"));
    EXPECT_EQ(CRYPTO_LEVEL_DH, net["alice"].FindConversation("alice | bob")->negotiatedLevel);
    EXPECT_EQ(CRYPTO_LEVEL_DH, net["bob"].FindConversation("bob | alice")->negotiatedLevel);
    ExpectNeverInPlain("tulip");
    ExpectNeverInPlain("orchid");
}

TEST_F(YahooInstances, ConferencesOfTwoAndThreeInstancesAgree)
{
    for (int members = 2; members <= 3; ++members)
    {
        Network net;
        net.clock = &clock;
        const std::vector<std::string> names = {"alice", "bob", "carol"};
        for (int i = 0; i < members; ++i)
            net.Add(names[i]);
        KeyList invite = {{1, "alice"}, {57, "Room"}};
        for (int i = 1; i < members; ++i)
            invite.emplace_back(52, names[i]);
        net.ClientSends("alice", 24, invite);
        net.Run(1);
        for (int i = 1; i < members; ++i)
        {
            net.ClientSends(names[i], 25, {{1, names[i]}, {57, "Room"}, {3, names[i]}});
            net.Run(15);
        }
        for (int i = 0; i < members; ++i)
        {
            net.TakeClientPackets(names[i]);
            yahooSessionData* room = net[names[i]].FindConversation("Room");
            ASSERT_NE(nullptr, room) << names[i];
            EXPECT_EQ(CRYPTO_LEVEL_DH, room->negotiatedLevel) << members << " members, " << names[i];
        }

        for (int i = 0; i < members; ++i)
        {
            KeyList text = {{1, names[i]}, {57, "Room"}};
            for (int j = 0; j < members; ++j)
                if (j != i)
                    text.emplace_back(53, names[j]);
            text.emplace_back(14, "lily from " + names[i]);
            net.ClientSends(names[i], 29, text);
            net.Run(2);
            for (int j = 0; j < members; ++j)
            {
                if (j != i)
                    EXPECT_EQ(std::vector<std::string>{"lily from " + names[i]}, Shown(net, names[j], 29))
                        << members << " members, " << names[i] << " to " << names[j];
            }
        }
        for (const Network::Passed& p : net.passed)
            EXPECT_EQ(std::string::npos, p.bytes.find("lily")) << members << " " << p.from << " to " << p.to;
    }
}

}  // namespace
