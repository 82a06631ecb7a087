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
#include "support/ShellScript.h"

namespace slate::test {
namespace {

TEST(AvahiAnnouncement, AnnouncesUpdatesRenamesAndSurvivesDaemonRestarts) {
    if (!isolation().realRoot) GTEST_SKIP() << "needs root to create network namespaces and run daemons";
    const std::string command = std::string(SLATE_SOURCE_DIR "/tests/platform_net/netns-avahi.sh ") +
                                SLATE_BINARY_DIR "/tests/net_announce_probe 2>&1";
    const ShellScriptRun run = runShellScript(command);
    ASSERT_TRUE(run.exited) << run.output;
    if (run.status == ShellScriptRun::kSkipStatus) GTEST_SKIP() << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
}  // namespace slate::test
