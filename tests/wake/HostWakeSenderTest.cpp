// Magic packets on the wire. Each round goes out of a veth interface that
// this test program (already in a private network namespace) links to a
// namespace of its own making, 192.168.77.0/24; a listener on UDP port 9 in
// that namespace counts what arrives. Nothing reaches the real network.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "hosts/wake/HostWakeSender.h"
#include "support/NetworkIsolation.h"
#include "support/WakeNetwork.h"
#include "wake/WakeFixtures.h"

namespace slate {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::uint8_t, 6> kMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

using test::boundUdp;
using test::Datagram;
using test::HostSide;
using test::Listener;
using test::run;

class HostWakeRound : public ::testing::Test {
protected:
    void SetUp() override {
        SLATE_REQUIRE_ISOLATION();
        if (!test::isolation().realRoot) GTEST_SKIP() << "needs root to make network namespaces";
        host = std::make_unique<HostSide>();
        if (!host->ok()) GTEST_SKIP() << "cannot make a namespace with a veth pair here";
        listener = std::make_unique<Listener>(host->listenOnPort9());
        ASSERT_TRUE(listener->ok());
        // The listener must see the round's first datagram: wait for the
        // neighbour entry of the host so no unicast waits on resolution.
        run("ping -c1 -W1 -I " + host->interface() + " 192.168.77.2");
    }
    void TearDown() override {
        if (dropTable) run("nft delete table ip slatewake");
    }
    HostWakeRecord record(const std::string& address = "192.168.77.2",
                          const std::string& broadcast = "192.168.77.255") const {
        auto parsed = HostWakeRecord::parse(std::string_view(test::wakeMessage(address, broadcast).dump()));
        EXPECT_TRUE(parsed);
        return *parsed;
    }
    // Makes the kernel refuse sends matching `match` (EPERM at sendto).
    bool refuse(const std::string& match) {
        dropTable = true;
        return run("nft add table ip slatewake") &&
               run("nft 'add chain ip slatewake out { type filter hook output priority 0; policy accept; "
                   "}'") &&
               run("nft add rule ip slatewake out " + match + " drop");
    }

    std::unique_ptr<HostSide> host;
    std::unique_ptr<Listener> listener;
    bool dropTable = false;
};

TEST_F(HostWakeRound, UnicastAndBroadcastRoundsOnTheWire) {
    struct Case {
        bool broadcast;
        std::vector<std::string> destinations;
    };
    const Case cases[] = {
        {false, {"192.168.77.2", "192.168.77.2", "192.168.77.2"}},
        {true,
         {"192.168.77.255", "192.168.77.255", "192.168.77.255", "192.168.77.2", "192.168.77.2",
          "192.168.77.2"}},
    };
    for (const auto& c : cases) {
        const auto report = HostWakeSender::send(record(), {host->interface(), c.broadcast});
        ASSERT_TRUE(report) << report.error().message;
        EXPECT_EQ(report->packets, static_cast<int>(c.destinations.size()));
        EXPECT_EQ(report->unicastOnly, !c.broadcast);
        const auto got = listener->drain();
        ASSERT_EQ(got.size(), c.destinations.size()) << "broadcast " << c.broadcast;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].payload, HostWakeSender::magicPacket(kMac));
            EXPECT_EQ(got[i].destination, c.destinations[i]) << i;
        }
    }
}

TEST_F(HostWakeRound, RefusedSendsAndUnreachableTargets) {
    // Broadcast refused, unicast through: the round still succeeds.
    ASSERT_TRUE(refuse("ip daddr 192.168.77.255"));
    auto report = HostWakeSender::send(record(), {host->interface(), true});
    ASSERT_TRUE(report);
    EXPECT_EQ(report->packets, 3);
    EXPECT_TRUE(report->unicastOnly);
    EXPECT_EQ(listener->drain().size(), 3u);

    // Everything refused: the round fails with the system's error number.
    ASSERT_TRUE(refuse("udp dport 9"));
    report = HostWakeSender::send(record(), {host->interface(), true});
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message,
              "唤醒请求未发送，请检查 Wi-Fi 及本地网络权限（错误 " + std::to_string(EPERM) + "）。");
    EXPECT_TRUE(listener->drain(100).empty());

    // Another subnet, or an interface without an address: nothing is sent.
    const std::string notSameLAN = "当前 Wi-Fi 与电脑不在同一局域网，无法发送唤醒请求。";
    report = HostWakeSender::send(record("192.168.78.2", "192.168.78.255"), {host->interface(), false});
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message, notSameLAN);
    report = HostWakeSender::send(record(), {"slate-none0", false});
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message, notSameLAN);
}

// A datagram the system takes only in part (no error number set) is an
// I/O error: the failed round never reads "error 0".
TEST_F(HostWakeRound, ShortSendsFailTheRoundWithAnIOErrorNumber) {
    int calls = 0;
    const auto shortSend = [&](int, const Bytes& packet, const sockaddr_in&) -> long {
        ++calls;
        errno = 0;
        return static_cast<long>(packet.size()) - 1;
    };
    const auto report = HostWakeSender::send(record(), {host->interface(), true}, shortSend);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message,
              "唤醒请求未发送，请检查 Wi-Fi 及本地网络权限（错误 " + std::to_string(EIO) + "）。");
    EXPECT_EQ(calls, 6);  // broadcast and unicast, three times each
}

TEST_F(HostWakeRound, TsharkDissectsTheRoundAsWakeOnLAN) {
    if (!run("command -v tshark")) GTEST_SKIP() << "tshark is not installed";
    const std::filesystem::path out =
        std::filesystem::temp_directory_path() / ("slate-wake-" + host->interface());
    const std::string capture = "tshark -l -i " + host->interface() +
                                " -a duration:4 -f 'udp port 9' -T fields -e wol.mac > " + out.string() +
                                " 2>/dev/null";
    std::thread tshark([&] { (void)std::system(capture.c_str()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto report = HostWakeSender::send(record(), {host->interface(), true});
    tshark.join();
    ASSERT_TRUE(report);
    std::FILE* file = std::fopen(out.c_str(), "r");
    ASSERT_TRUE(file);
    int lines = 0;
    char line[128];
    while (std::fgets(line, sizeof line, file)) {
        EXPECT_STREQ(line, "52:54:00:12:34:56\n");
        ++lines;
    }
    std::fclose(file);
    std::filesystem::remove(out);
    EXPECT_EQ(lines, 6);
}

// Independent of namespaces: the same bytes as Debian's wakeonlan, received
// on the loopback interface.
TEST(HostWakePacket, MatchesDebiansWakeonlan) {
    const Bytes ours = HostWakeSender::magicPacket(kMac);
    ASSERT_EQ(ours.size(), 102u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ours[static_cast<std::size_t>(i)], 0xFF);
    for (int copy = 0; copy < 16; ++copy)
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(ours[static_cast<std::size_t>(6 + copy * 6 + i)], kMac[static_cast<std::size_t>(i)]);

    if (!run("command -v wakeonlan")) GTEST_SKIP() << "wakeonlan is not installed";
    Listener listener(boundUdp("127.0.0.1", 0));
    ASSERT_TRUE(listener.ok());
    sockaddr_in at{};
    socklen_t length = sizeof at;
    ASSERT_EQ(::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&at), &length), 0);
    const int port = ntohs(at.sin_port);
    ASSERT_TRUE(run("wakeonlan -i 127.0.0.1 -p " + std::to_string(port) + " 52:54:00:12:34:56"));
    const auto got = listener.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, ours);
}

}  // namespace
}  // namespace slate
