// Wake in an in-process receiver, with the test playing the host on a plain
// socket: the host's "hostWake" record and sleeping notice, the wake state
// the screen polls, clearing the sleeping mark, and the wake history file.

#include <fstream>
#include <future>
#include <sstream>

#include "receiver/ReceiverTestRig.h"
#include "receiver/StreamsTestScreen.h"

namespace slate::test {
namespace {

// Only the reason differs between calls; the bad-record test swaps the single target's address to
// show that one rejected field discards the whole record.
Json wakeMessage(const std::string& reason) {
    return {{"type", "hostWake"},
            {"version", 1},
            {"hostId", "5a0e6b2c-1d3f-4e5a-8b7c-9d0e1f2a3b4c"},
            {"name", "Test Mac"},
            {"os", "macos"},
            {"mode", "network"},
            {"enabled", true},
            {"reason", reason},
            {"targets", Json::array({{{"mac", "52:54:00:12:34:56"},
                                      {"address", "192.168.77.2"},
                                      {"broadcast", "192.168.77.255"}}})}};
}

class WakeReceiver : public ::testing::Test {
protected:
    // Delegate and callbacks are attached before startPaired, so the recording screen is in place
    // before the receiver starts listening.
    void SetUp() override {
        SLATE_REQUIRE_ISOLATION();
        rig.receiver->setDelegate(screen);
        rig.receiver->setCallbacks(screen->callbacks());
        rig.startPaired(host);
    }
    // Waits until the receiver queue ran everything queued before.
    void drainQueue() {
        // Posts a marker onto the receiver queue and waits up to 10 s for it to run; the history
        // test drains before reading the file, because recordWakePresentation is followed by work
        // on that queue.
        std::promise<void> done;
        rig.receiver->queue().async([&done] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    Json history() const {
        std::ifstream in(rig.dir / "Documents" / VideoReceiver::kWakeHistoryFile);
        std::stringstream text;
        text << in.rdbuf();
        // With exceptions off, a missing, empty or malformed file parses to a discarded value, so
        // the is_array checks fail instead of throwing.
        return Json::parse(text.str(), nullptr, false);
    }

    // Declared before rig, so the screen is constructed first and destroyed after the receiver
    // that holds it as delegate.
    std::shared_ptr<RecordingStreamsScreen> screen = std::make_shared<RecordingStreamsScreen>();
    ReceiverRig rig;
    HostIdentity host;
};

TEST_F(WakeReceiver, SleepingNoticeNeedsAttentionUntilAcknowledgedForTheSelection) {
    auto link = rig.connectPaired(host);
    ASSERT_TRUE(link->readMessage("hello"));
    ASSERT_TRUE(eventually([&] { return rig.receiver->isConnected(); }));
    EXPECT_FALSE(rig.receiver->wakeProgress().needsAttention) << "just connected, no picture expected yet";

    ASSERT_TRUE(link->send(wakeMessage("sleeping")));
    ASSERT_TRUE(screen->waitFor({{"event", "hostWake"}}));
    EXPECT_TRUE(rig.receiver->wakeProgress().needsAttention) << "at once, with the link still up";
    const auto saved = rig.receiver->hostWakeStore().load(host.host);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->reason, "sleeping");

    const auto revision = rig.receiver->hostIntentRevision();
    // Neither call matches both the selected host and the current revision: the first names
    // another host, the second a future revision, so both are ignored.
    rig.receiver->acknowledgeWakeScreenRecovery("0c2d3e4f-8a8b-4c39-9d6e-2b7f0e4a9c11", revision);
    rig.receiver->acknowledgeWakeScreenRecovery(host.host, revision + 1);
    EXPECT_TRUE(rig.receiver->wakeProgress().needsAttention) << "stale acknowledgements change nothing";
    rig.receiver->acknowledgeWakeScreenRecovery(host.host, revision);
    EXPECT_FALSE(rig.receiver->wakeProgress().needsAttention);

    // A record that does not report sleep also clears the mark.
    ASSERT_TRUE(link->send(wakeMessage("sleeping")));
    // The count argument waits for the second hostWake event, since the first is already recorded.
    ASSERT_TRUE(screen->waitFor({{"event", "hostWake"}}, 2));
    EXPECT_TRUE(rig.receiver->wakeProgress().needsAttention);
    ASSERT_TRUE(link->send(wakeMessage("ready")));
    ASSERT_TRUE(screen->waitFor({{"event", "hostWake"}}, 3));
    EXPECT_FALSE(rig.receiver->wakeProgress().needsAttention);
    EXPECT_EQ(rig.receiver->hostWakeStore().load(host.host)->reason, "ready");

    // No picture for 8 s on an open link: the screen should offer waking.
    rig.clock->advance(7.5);
    EXPECT_FALSE(rig.receiver->wakeProgress().needsAttention);
    rig.clock->advance(0.5);
    EXPECT_TRUE(rig.receiver->wakeProgress().needsAttention);
}

TEST_F(WakeReceiver, ABadRecordIsDroppedWhole) {
    auto link = rig.connectPaired(host);
    ASSERT_TRUE(link->readMessage("hello"));
    Json bad = wakeMessage("sleeping");
    bad["targets"][0]["address"] = "8.8.8.8";
    ASSERT_TRUE(link->send(bad));
    // The cursor message goes out after the bad record and acts as a marker: once its event is
    // seen, the record has been handled, so a zero hostWake count is meaningful.
    ASSERT_TRUE(link->send({{"type", "cursor"}, {"v", 1}, {"x", 0.5}, {"y", 0}}));
    ASSERT_TRUE(screen->waitFor({{"event", "cursor"}, {"x", 0.5}}));
    EXPECT_EQ(screen->count({{"event", "hostWake"}}), 0u);
    EXPECT_FALSE(rig.receiver->hostWakeStore().load(host.host));
}

TEST_F(WakeReceiver, HistoryKeepsTheNewest32EntriesAndReplacesAnOversizedFile) {
    // 33 records against a cap of 32: record 0 is evicted. Record 1 (odd, first flag false)
    // becomes entries[0], and record 32 (second flag true) becomes entries[31].
    for (int i = 0; i < 33; ++i)
        rig.receiver->recordWakePresentation({i % 2 == 0, i == 32, false, true, true, true});
    drainQueue();
    auto entries = history();
    ASSERT_TRUE(entries.is_array());
    ASSERT_EQ(entries.size(), 32u);
    EXPECT_EQ(entries[0]["wakeUIVisible"], false) << "entry 0 went out, entry 1 is the oldest";
    EXPECT_EQ(entries[31]["wakeUIEnabled"], true);
    EXPECT_EQ(entries[31]["version"], "unknown");
    EXPECT_TRUE(entries[31]["timestamp"].is_number());

    {
        std::ofstream big(rig.dir / "Documents" / VideoReceiver::kWakeHistoryFile);
        // 40002 bytes of valid but padded JSON; after one more record the file holds a single
        // entry, so it was replaced rather than extended.
        big << "[" << std::string(40000, ' ') << "]";
    }
    rig.receiver->recordWakePresentation({true, true, false, false, true, true});
    drainQueue();
    entries = history();
    ASSERT_TRUE(entries.is_array());
    EXPECT_EQ(entries.size(), 1u);
}

}  // namespace
}  // namespace slate::test
