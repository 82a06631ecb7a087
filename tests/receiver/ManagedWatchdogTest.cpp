// The watchdog's restart of the search for a selected managed computer: not
// within 12 s of the last managed start, then with the invitation its saved
// code holds; nothing but a trace when that code is gone. The trace line is
// written at most once every 12 s. Virtual time, real stores.

#include "pairing/RelayInvitation.h"
#include "receiver/ReceiverTestRig.h"

namespace slate::test {
namespace {

class ManagedWatchdog : public ::testing::Test {
protected:
    void SetUp() override {
        SLATE_REQUIRE_ISOLATION();
        // The same receiver as the rig's, with stored credentials and
        // remote computers enabled.
        rig.receiver->shutdown();
        ASSERT_TRUE(rig.defaults->set(VideoReceiver::kOwnerRemotePreviewKey, true));
        rig.rebuild(credentials);
    }

    void settle() {
        for (int i = 0; i < 3; ++i) rig.settle();
    }
    // Stops at every deadline on the way, so each tick sees its own time.
    void advance(double seconds) {
        const double target = rig.clock->uptime() + seconds;
        settle();
        while (auto next = rig.clock->nextDeadline()) {
            if (*next > target) break;
            rig.clock->advance(*next - rig.clock->uptime());
            settle();
        }
        rig.clock->advance(target - rig.clock->uptime());
        settle();
    }

    std::size_t traces(const std::string& source) const {
        return rig.logs.count("managed reconnect source=" + source + " ");
    }

    ReceiverRig rig;
    std::shared_ptr<MemoryCredentials> credentials = std::make_shared<MemoryCredentials>();
};

TEST_F(ManagedWatchdog, TheSearchRestartsAfterTwelveIdleSecondsAndOnlyWithAUsableCode) {
    auto invitation = RelayInvitation::generate("relay.test", 4433);
    ASSERT_TRUE(invitation.has_value());
    rig.start();
    ASSERT_TRUE(rig.receiver->connectRemote(invitation->encodedCode()).has_value());
    settle();
    const std::size_t searches = rig.logs.count("managed host search");
    ASSERT_GE(searches, 1u) << "selecting the computer starts the search";

    advance(11);
    EXPECT_EQ(traces("watchdog-idle"), 0u);
    EXPECT_EQ(rig.logs.count("managed host search"), searches);
    advance(1);
    EXPECT_EQ(rig.logs.count("managed reconnect source=watchdog-idle idleAge=12 local=0 remote=0 enabled=1"), 1u);
    EXPECT_EQ(rig.logs.count("managed host search"), searches + 1);

    // Without its code the computer cannot be searched for: only traces,
    // one per 12 s however often the watchdog looks.
    credentials->clear();
    advance(11);
    EXPECT_EQ(traces("watchdog-no-credential-or-stale"), 0u);
    advance(1);
    EXPECT_EQ(traces("watchdog-no-credential-or-stale"), 1u);
    advance(10);
    EXPECT_EQ(traces("watchdog-no-credential-or-stale"), 1u);
    advance(2);
    EXPECT_EQ(traces("watchdog-no-credential-or-stale"), 2u);
    EXPECT_EQ(rig.logs.count("managed host search"), searches + 1);
}

}  // namespace
}  // namespace slate::test
