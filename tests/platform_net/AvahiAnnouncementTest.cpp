// The announcement as hosts on the link see it: netns-avahi.sh runs a real
// Avahi daemon and system bus inside namespaces it makes (and removes) for
// the run, with the announcer probe program on one end of a veth link and an
// mDNS client on the other.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "support/NetworkIsolation.h"

namespace slate::test {
namespace {

TEST(AvahiAnnouncement, AnnouncesUpdatesRenamesAndSurvivesDaemonRestarts) {
    if (!isolation().realRoot) GTEST_SKIP() << "needs root to create network namespaces and run daemons";
    const std::string command = std::string(SLATE_SOURCE_DIR "/tests/platform_net/netns-avahi.sh ") +
                                SLATE_BINARY_DIR "/tests/net_announce_probe 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 4096> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

}  // namespace
}  // namespace slate::test
