// The test relay passes on everything an end sent before it hung up: the
// other end gets those bytes, then its end of stream. An end that sends its
// last message and leaves at once (a receiver parking a host as it stops)
// must not lose that message in the relay.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "relay/RelayRig.h"

namespace slate::test {
namespace {

TEST(TestRelayLeavingPeer, WhatAnEndSentBeforeLeavingReachesTheOtherEndFirst) {
    TestCertificates certificates;
    TestRelay relay(certificates);
    const auto invitation = relay.invitation();
    TempDir dir;
    std::ofstream(dir / "invitation.txt") << invitation.encodedCode() << "\n";

    // The tablet end is a program of its own, so that it can be held still
    // while the relay still has bytes to write to it.
    ChildProcess tablet({std::string(SLATE_BINARY_DIR) + "/bin/relayprobe", "--invitation-file",
                         (dir / "invitation.txt").string(), "--role", "ipad", "--ca",
                         certificates.caFile().string(), "--seconds", "60"});
    ClientProbe host(RelayRole::mac, invitation, certificates.caFile());
    host.start();
    ASSERT_TRUE(host.waitReady()) << tablet.output() << relay.output();

    // Held still, the tablet reads nothing: most of what the host sends waits
    // in the relay, to be written once the tablet reads again.
    ASSERT_EQ(::kill(tablet.pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{tablet.pid()};
    constexpr std::size_t kSent = 900 * 1024;
    EXPECT_FALSE(host.send(pattern(kSent, 11)));
    // The host hangs up as soon as its bytes are out, and the relay sees it.
    host.client->stop();
    ASSERT_TRUE(host.waitClosed());
    ASSERT_TRUE(relay.waitTranscript("close", "media/mac")) << relay.output();

    ::kill(tablet.pid(), SIGCONT);
    tablet.wait();
    EXPECT_TRUE(tablet.printed("received " + std::to_string(kSent) + " bytes")) << tablet.output()
                                                                                 << relay.output();
}

}  // namespace
}  // namespace slate::test
