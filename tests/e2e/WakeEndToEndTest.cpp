// Waking a sleeping host end to end. The sample host, connected over the
// loopback, sends its wake record and then goes away as a sleeping host
// would; the receiver keeps the record, and a wake round afterwards goes to
// the recorded targets. The target network is a veth pair into a namespace
// this test makes (192.168.77.0/24): no wake packet reaches a real network.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "e2e/ProgramsTest.h"
#include "hosts/wake/HostWakeSender.h"
#include "platform/Paths.h"
#include "receiver/ReceiverTestRig.h"
#include "support/WakeNetwork.h"

namespace slate::test {
namespace {

std::int64_t realWallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Json wakeRecord(const std::string& reason) {
    return {{"type", "hostWake"},
            {"version", 1},
            {"hostId", "5a0e6b2c-1d3f-4e5a-8b7c-9d0e1f2a3b4c"},
            {"name", "Sample PC"},
            {"os", "windows"},
            {"mode", "network"},
            {"enabled", true},
            {"reason", reason},
            {"targets", Json::array({{{"mac", "52:54:00:12:34:56"},
                                      {"address", "192.168.77.2"},
                                      {"broadcast", "192.168.77.255"}}})}};
}

class WakeEndToEnd : public ProgramsTest {
protected:
    void SetUp() override {
        requirePrograms({"samplehost", "receiver"});
        if (IsSkipped()) return;
        if (!isolation().realRoot) GTEST_SKIP() << "needs root to make network namespaces";
        hostSide = std::make_unique<HostSide>();
        if (!hostSide->ok()) GTEST_SKIP() << "cannot make a namespace with a veth pair here";
        listener = std::make_unique<Listener>(hostSide->listenOnPort9());
        ASSERT_TRUE(listener->ok());
        run("ping -c1 -W1 -I " + hostSide->interface() + " 192.168.77.2");

        clock->setWallMs(realWallMs());
        const Paths paths = Paths::fromOptions(data);
        VideoReceiverServices services;
        services.mainQueue = main;
        services.clock = clock;
        services.defaults = std::make_shared<UserDefaults>(paths.userDefaultsFile(), clock);
        services.secrets = std::make_shared<SecretStore>(paths.secrets());
        services.documents = paths.documents();
        services.deviceName = "Test Receiver";
        services.wakeNetwork = {hostSide->interface(), false};
        receiver = VideoReceiver::create(std::move(services));
        receiver->start(port);

        const std::string code = pairingCode();
        hostID = readHostID();
        const std::size_t ready = logs.count("receiver listener stage=ready");
        ASSERT_TRUE(receiver->enrollFreeLAN(code).has_value());
        ASSERT_TRUE(receiver->selectFreeLAN(hostID).has_value());
        ASSERT_TRUE(logs.waitFor("receiver listener stage=ready", ready + 1));
    }
    void TearDown() override {
        if (receiver) receiver->shutdown();
        main->stop();
    }

    std::string readHostID() const {
        std::ifstream in(hostState / "identity.json");
        std::stringstream text;
        text << in.rdbuf();
        return Json::parse(text.str(), nullptr, false).value("host", "");
    }

    // The sample host plays `lines` and leaves.
    int runHost(const std::vector<Json>& lines) {
        {
            std::ofstream out(dir / "script.jsonl");
            for (const auto& line : lines) out << line.dump() << "\n";
        }
        ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                         "127.0.0.1:" + std::to_string(port), "--seconds", "0", "--script",
                         (dir / "script.jsonl").string()});
        return host.wait();
    }

    LogWatch logs;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ThreadQueue> main = std::make_shared<ThreadQueue>("main", clock);
    std::shared_ptr<VideoReceiver> receiver;
    std::unique_ptr<HostSide> hostSide;
    std::unique_ptr<Listener> listener;
    std::string hostID;
};

TEST_F(WakeEndToEnd, TheHostsRecordIsKeptAndARoundGoesToItsTargetsAfterItLeaves) {
    // No record yet: the round is refused before any socket is opened.
    auto refused = receiver->wakeSelectedComputer(hostID, receiver->hostIntentRevision());
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<RelayError>(refused.error()), RelayError::closed);

    // A record with targets, then the sleeping notice without them, as a
    // host sends while its adapters go down.
    Json sleeping = wakeRecord("sleeping");
    sleeping["targets"] = Json::array();
    ASSERT_EQ(runHost({{{"send", wakeRecord("ready")}}, {{"after", 0.2}, {"send", sleeping}}}), 0);
    ASSERT_TRUE(eventually([&] {
        const auto saved = receiver->hostWakeStore().load(hostID);
        return saved && saved->reason == "sleeping";
    }));
    const auto saved = receiver->hostWakeStore().load(hostID);
    ASSERT_EQ(saved->targets.size(), 1u) << "the sleeping notice keeps the earlier targets";
    ASSERT_TRUE(eventually([&] { return !receiver->isConnected(); }));
    EXPECT_TRUE(receiver->wakeProgress().needsAttention);

    // A stale revision or another computer is refused; the current one sends.
    EXPECT_FALSE(receiver->wakeSelectedComputer(hostID, receiver->hostIntentRevision() + 1));
    EXPECT_FALSE(receiver->wakeSelectedComputer("0c2d3e4f-8a8b-4c39-9d6e-2b7f0e4a9c11",
                                                receiver->hostIntentRevision()));
    EXPECT_TRUE(listener->drain(200).empty());
    const auto report = receiver->wakeSelectedComputer(hostID, receiver->hostIntentRevision());
    ASSERT_TRUE(report) << describe(report.error());
    EXPECT_EQ(report->packets, 3);
    EXPECT_TRUE(report->unicastOnly);
    auto got = listener->drain();
    ASSERT_EQ(got.size(), 3u);
    for (const auto& datagram : got) {
        EXPECT_EQ(datagram.destination, "192.168.77.2");
        EXPECT_EQ(datagram.payload, HostWakeSender::magicPacket({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
    }

    // The program's --wake sends the same round from the same data folder.
    receiver->shutdown();
    receiver.reset();
    ProgramRun wake({"receiver", "--data-dir", data.string(), "--wake", hostID, "--wake-interface",
                     hostSide->interface(), "--wake-broadcast"});
    EXPECT_EQ(wake.wait(), 0) << wake.output();
    EXPECT_NE(wake.output().find("wake: 6 packets to 52:54:00:12:34:56 at 192.168.77.2 and 192.168.77.255"),
              std::string::npos)
        << wake.output();
    got = listener->drain();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].destination, "192.168.77.255");
    EXPECT_EQ(got[5].destination, "192.168.77.2");

    ProgramRun unknown({"receiver", "--data-dir", data.string(), "--wake",
                        "0c2d3e4f-8a8b-4c39-9d6e-2b7f0e4a9c11", "--wake-interface", hostSide->interface()});
    EXPECT_EQ(unknown.wait(), 2) << unknown.output();
    EXPECT_TRUE(listener->drain(200).empty());
}

}  // namespace
}  // namespace slate::test
