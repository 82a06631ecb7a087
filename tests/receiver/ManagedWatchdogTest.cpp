// The managed search for a selected saved computer under the watchdog:
// remote attempts that are never confirmed end and are retried by the
// receiver itself, with the watchdog's idle restart kept away meanwhile.
// Virtual time, real stores.

#include <fstream>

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

    // The "remote-retry" events recorded so far, in order.
    std::vector<Json> retries() const {
        std::vector<Json> out;
        std::ifstream in(rig.dir / "Documents" / "connection-events.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto event = Json::parse(line, nullptr, false);
            if (event.is_object() && event.value("stage", "") == "remote-retry")
                out.push_back(std::move(event));
        }
        return out;
    }
    // Moves time on a second at a time until `condition` holds (at most
    // `limit` seconds).
    template <class Condition>
    bool advanceUntil(Condition condition, double limit) {
        for (double spent = 0; spent < limit; spent += 1) {
            if (condition()) return true;
            advance(1);
        }
        return condition();
    }

    ReceiverRig rig;
    std::shared_ptr<MemoryCredentials> credentials = std::make_shared<MemoryCredentials>();
};

// A saved computer whose relay never answers: each attempt that the host
// does not confirm ends after 20 s, and the receiver itself starts the search
// again after 3, then 6, then 8 s. Its retry barrier keeps the watchdog's
// idle restart away meanwhile.
TEST_F(ManagedWatchdog, UnconfirmedRemoteAttemptsEndAfterTwentySecondsAndAreRetriedAfterGrowingDelays) {
    auto invitation = RelayInvitation::generate("127.0.0.1", 9);
    ASSERT_TRUE(invitation.has_value());
    rig.start();
    ASSERT_TRUE(rig.receiver->connectRemote(invitation->encodedCode()).has_value());
    settle();
    const std::size_t searches = rig.logs.count("managed host search");
    ASSERT_GE(searches, 1u) << "selecting the computer starts the search";
    const auto ended = [&] { return rig.logs.count("remote session not confirmed in time"); };

    // Each row: the attempt begins after the 2 s head start, is stopped 20 s
    // later, and the next search follows after the retry delay.
    const double delays[] = {3, 6, 8};
    for (std::size_t attempt = 0; attempt < std::size(delays); ++attempt) {
        advance(2 + 19.9);
        EXPECT_EQ(ended(), attempt) << "attempt " << attempt;
        advance(0.2);
        EXPECT_EQ(ended(), attempt + 1) << "attempt " << attempt;
        advance(delays[attempt] - 0.3);
        EXPECT_EQ(rig.logs.count("managed host search"), searches + attempt) << "attempt " << attempt;
        advance(0.2);
        EXPECT_EQ(rig.logs.count("managed host search"), searches + attempt + 1) << "attempt " << attempt;
    }
    EXPECT_EQ(traces("watchdog-idle"), 0u);
}

// Choosing another saved computer starts its count of failed sessions
// afresh: after three ends of the first computer's attempts (retried after
// 3, 6 and 8 s) the newly chosen one is retried after 3, then 6 s again,
// and its events count its own failures only.
TEST_F(ManagedWatchdog, ANewlyChosenComputerIsRetriedAfterTheShortestDelaysAgain) {
    auto first = RelayInvitation::generate("127.0.0.1", 9);
    auto second = RelayInvitation::generate("127.0.0.1", 9);
    ASSERT_TRUE(first.has_value() && second.has_value());
    rig.start();
    ASSERT_TRUE(rig.receiver->connectRemote(first->encodedCode()).has_value());
    settle();
    ASSERT_TRUE(advanceUntil([&] { return retries().size() == 3; }, 120));

    ASSERT_TRUE(rig.receiver->connectRemote(second->encodedCode()).has_value());
    settle();
    ASSERT_TRUE(advanceUntil([&] { return retries().size() == 5; }, 120));

    const auto all = retries();
    ASSERT_EQ(all.size(), 5u);
    const double expected[] = {3, 6, 8, 3, 6};
    const std::int64_t failures[] = {1, 2, 3, 1, 2};
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].value("retrySeconds", 0.0), expected[i]) << "retry " << i << ": " << all[i].dump();
        EXPECT_EQ(all[i].value("failures", std::int64_t{-1}), failures[i])
            << "retry " << i << ": " << all[i].dump();
    }
}

}  // namespace
}  // namespace slate::test
