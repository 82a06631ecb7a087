// The LAN side of a two-computer session over real sockets on 127.0.0.1,
// with its timers on a virtual clock.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "cowork/CoworkTestHost.h"
#include "cowork/DualLanPeers.h"
#include "platform/SecretStore.h"
#include "platform/net/TxtRecord.h"
#include "platform/Uuid.h"
#include "receiver/LANPairingCoworkAccess.h"
#include "receiver/LANPairingStore.h"
#include "receiver/LANPairingTestSupport.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

namespace slate::test {
namespace {

struct Event {
    std::string kind;  // "state", "packet", "error"
    std::string id;
    std::optional<DualLanRoute> route;
    std::uint64_t epoch = 0;
    Bytes payload;
    std::string message;
};

// Collects events from the peer set's callbacks, which may run on another thread, and lets the
// test thread wait for them under one mutex.
class Recorder {
public:
    void add(Event event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        // Wakes every waiter so each re-checks its own kind and count.
        changed_.notify_all();
    }
    // Waits until `count` events of `kind` were recorded.
    bool waitFor(const std::string& kind, std::size_t count, double seconds = 5) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before any wait, so an already reached count returns true at
        // once; on timeout the result is false.
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return countLocked(kind) >= count; });
    }
    // Returns copies in recording order, so callers can index them after the lock is released.
    std::vector<Event> of(const std::string& kind) {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_) {
            if (e.kind == kind) out.push_back(e);
        }
        return out;
    }

private:
    // The caller must hold mutex_.
    std::size_t countLocked(const std::string& kind) const {
        return std::size_t(std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.kind == kind; }));
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// The receiver's pairing access, which can record a use of one pairing a
// millisecond before its next read, as the receiver's queue does when a
// connected host's activity lands while the transport queue checks it.
class UseRecordingPairing final : public DualLanPairing {
public:
    // access_ is declared before secrets_, so it is built from `secrets` before the move empties
    // that pointer; swapping the field order would give access_ an empty pointer.
    UseRecordingPairing(std::shared_ptr<SecretStore> secrets, std::shared_ptr<VirtualClock> clock)
        : access_(secrets), secrets_(std::move(secrets)), clock_(std::move(clock)) {}

    // Arms a single write for the next storedHosts call; a second call before that read replaces
    // the id.
    void recordUseBeforeNextRead(const std::string& id) {
        std::lock_guard lock(mutex_);
        pending_ = id;
    }
    std::vector<LANPairedHost> storedHosts() const override {
        std::optional<std::string> id;
        {
            std::lock_guard lock(mutex_);
            // exchange clears the armed id under the lock, so only one read performs the write.
            id = std::exchange(pending_, std::nullopt);
        }
        if (id) {
            // The clock steps 1 ms first and the use is stamped with the new value: from wall W,
            // both the record and the clock read W+1.
            clock_->setWallMs(clock_->wallMs() + 1);
            LANPairingStore::State state;
            state.hosts = access_.storedHosts();
            for (auto& host : state.hosts) {
                if (host.id == *id) host.lastSuccessfulUse = clock_->wallMs();
            }
            const auto bytes = LANPairingStore::encode(state);
            // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function.
            EXPECT_TRUE(bytes && LANPairingStore::writeKeychain(*secrets_, *bytes));
        }
        // Reads again, so the caller sees the record just rewritten.
        return access_.storedHosts();
    }
    Result<std::unique_ptr<DualLanHandshake>, LANPairingError> offer(const nlohmann::json& offer,
                                                                     const LANPairedHost& host,
                                                                     const std::string& receiver,
                                                                     std::int64_t now) const override {
        return access_.offer(offer, host, receiver, now);
    }
    Result<nlohmann::json, LANPairingError> strictObject(ByteView bytes, std::int64_t limit) const override {
        return access_.strictObject(bytes, limit);
    }

private:
    LANPairingCoworkAccess access_;
    std::shared_ptr<SecretStore> secrets_;
    std::shared_ptr<VirtualClock> clock_;
    // mutable because storedHosts is a const override that still has to consume pending_.
    mutable std::mutex mutex_;
    mutable std::optional<std::string> pending_;
};

class DualLanPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(crypto::ready());
        // Both hosts get a last use 1000 ms before the clock's wall time. Their third values, 1
        // and 2, match the key fills the tests pass to keyOf for hostA and hostB.
        storePairings({usedRecord(hostA, clock->wallMs() - 1000, 1), usedRecord(hostB, clock->wallMs() - 1000, 2)});
        peers = DualLanPeers::create(installID, nlohmann::json{{"device", "iPad"}, {"legacyInput", 1}}, callbacks,
                                     pairing, "Tablet", clock);
        // The three callbacks, in order packet, state and error, each map to the Event kind of
        // that name.
        peers->setCallbacks({
            [this](const std::string& id, std::uint64_t epoch, const Bytes& payload) {
                recorder.add({"packet", id, std::nullopt, epoch, payload, {}});
            },
            [this](const std::string& id, std::optional<DualLanRoute> route) {
                recorder.add({"state", id, route, 0, {}, {}});
            },
            [this](const std::string& message) { recorder.add({"error", {}, std::nullopt, 0, {}, message}); },
        });
        auto created = net::TcpListener::create({true, true}, port);
        ASSERT_TRUE(created);
        listener = *created;
        // Holds the set weakly, so the listener does not keep it alive; connections arriving after
        // the set is gone are dropped.
        listener->setNewConnectionHandler([weak = std::weak_ptr<DualLanPeers>(peers)](auto connection) {
            if (auto peers = weak.lock()) peers->acceptIncoming(std::move(connection));
        });
        auto ready = std::make_shared<std::promise<void>>();
        // call_once guards the promise, because a second set_value would throw if the handler
        // reports ready again.
        auto once = std::make_shared<std::once_flag>();
        listener->setStateUpdateHandler([ready, once](net::ListenerState state, const std::optional<net::NetError>&) {
            if (state == net::ListenerState::ready) std::call_once(*once, [&] { ready->set_value(); });
        });
        listener->start(callbacks);
        // Fails the setup if the listener is not ready within 5 s.
        ASSERT_EQ(ready->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    void TearDown() override {
        // The set is stopped before its reference drops, and the callback queue is stopped last,
        // after both the set and the listener, which use it.
        if (peers) peers->stop();
        peers.reset();
        if (listener) listener->cancel();
        callbacks.stop();
    }

    // Replaces the whole stored pairing state, not just the named hosts.
    void storePairings(const std::vector<LANPairedHost>& hosts) {
        LANPairingStore::State state;
        state.hosts = hosts;
        const auto bytes = LANPairingStore::encode(state);
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(LANPairingStore::writeKeychain(*secrets, *bytes));
    }
    // The empty last argument means no host is suppressed; RefusedHandshakesCloseWithoutAReport
    // passes {hostB} there.
    void startBoth() { peers->start({hostA, hostB}, listener, std::nullopt, {}); }
    // Runs everything queued on the transport queue and then on the callback queue.
    void settle() {
        // Work on one queue can post onto the other, so three rounds drain chains up to that
        // depth; longer chains would not be drained.
        for (int round = 0; round < 3; ++round) {
            std::promise<void> done;
            // Capturing `done` by reference holds, because the wait below blocks until the task
            // has run.
            peers->queue().async([&] { done.set_value(); });
            done.get_future().wait();
            callbacks.sync([] {});
        }
    }
    // Uses EXPECT because it returns a value, and returns the host even when authentication
    // failed, so the caller's later checks fail.
    std::unique_ptr<CoworkTestHost> authenticated(const std::string& id, std::uint8_t keyFill) {
        auto host = std::make_unique<CoworkTestHost>(port);
        EXPECT_TRUE(host->connected());
        const auto hello = host->authenticate(id, keyOf(keyFill));
        EXPECT_TRUE(hello);
        if (hello) {
            EXPECT_EQ(hello->value("type", ""), "hello");
            // The hello carries the install ID in lower case.
            EXPECT_EQ(hello->value("id", ""), uuid::lower(installID));
        }
        return host;
    }

    TempDir dir;
    // The wall time is seeded from the real system clock, so pairing timestamps made from it stay
    // near real time.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(1000.0, realWallMsNow());
    ThreadQueue callbacks{"videoreceiver.queue", clock};
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretStore>(dir / "secrets");
    // Declared after secrets and clock, which are initialized first in declaration order.
    std::shared_ptr<UseRecordingPairing> pairing = std::make_shared<UseRecordingPairing>(secrets, clock);
    const std::string installID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    const std::string hostA = "0a1b2c3d-0000-4000-8000-00000000000a";
    const std::string hostB = "9f8e7d6c-0000-4000-8000-00000000000b";
    // One free port per fixture, shared by the listener and every test host.
    std::uint16_t port = freeTcpPort();
    std::shared_ptr<DualLanPeers> peers;
    std::shared_ptr<net::TcpListener> listener;
    Recorder recorder;

private:
    static std::int64_t realWallMsNow() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

// Before authentication, lengths 1 to 4096 are read; after it, 1 to 16,777,216 (16 MiB). Zero and
// anything above the limit are refused in both states, up to 0xFFFFFFFF.
TEST(DualLanFrames, LengthLimitsBeforeAndAfterAuthentication) {
    struct Case {
        std::uint32_t length;
        bool authenticated;
        bool read;
    };
    const Case cases[] = {
        {0, false, false},        {1, false, true},         {4096, false, true},         {4097, false, false},
        {0, true, false},         {4097, true, true},       {16'777'216, true, true},    {16'777'217, true, false},
        {0xFFFFFFFF, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DualLanPeers::acceptsFrameLength(c.length, c.authenticated), c.read)
            << c.length << (c.authenticated ? " after" : " before") << " authentication";
    }
}

// Right after start the announcement names hostA: "Tablet Cowork " plus the first eight characters
// of its id. The TXT record carries the lower-case install ID and a connect version of "1"; for
// ready and connectNonce only the lengths are checked.
TEST_F(DualLanPeersTest, HostAuthenticatesGetsHelloAndTheAnnouncementMovesOn) {
    startBoth();
    settle();
    ASSERT_TRUE(listener->service());
    EXPECT_EQ(listener->service()->name, "Tablet Cowork " + hostA.substr(0, 8));
    EXPECT_EQ(listener->service()->type, "_slatebeacon._tcp");
    const auto txt = net::decodeTxtRecord(listener->service()->txtRecord);
    ASSERT_TRUE(txt);
    EXPECT_EQ(txt->at("id"), uuid::lower(installID));
    EXPECT_EQ(txt->at("connectHost"), hostA);
    EXPECT_EQ(txt->at("connectV"), "1");
    EXPECT_EQ(txt->at("ready").size(), 36u);
    EXPECT_EQ(txt->at("connectNonce").size(), 43u);

    auto host = authenticated(hostA, 1);
    ASSERT_TRUE(recorder.waitFor("state", 1));
    const auto states = recorder.of("state");
    EXPECT_EQ(states[0].id, hostA);
    // The first host's link is reported with the usb route.
    EXPECT_EQ(states[0].route, DualLanRoute::usb);
    settle();
    // Once hostA is linked, the announcement moves on to hostB.
    EXPECT_EQ(listener->service()->name, "Tablet Cowork " + hostB.substr(0, 8));

    // A second link for the same host is refused without touching the first.
    CoworkTestHost twin(port);
    // The twin's refusal must leave the first link working, as the ping below and the single state
    // report at the end show.
    EXPECT_FALSE(twin.authenticate(hostA, keyOf(1)));
    EXPECT_TRUE(twin.waitClosed());
    ASSERT_TRUE(host->sendJSON({{"type", "ping"}, {"t", "abc"}}));
    // readNonPing skips the set's own pings, so the first other frame is the pong.
    const auto pong = host->readNonPing();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->value("type", ""), "pong");
    EXPECT_EQ((*pong)["t"], "abc");
    EXPECT_TRUE((*pong)["mt"].is_number_float());
    EXPECT_EQ(recorder.of("state").size(), 1u);
}

// A use of the pairing recorded while the host's handshake reads it is not
// taken for one from the future: the host is admitted.
TEST_F(DualLanPeersTest, AUseRecordedWhileTheHandshakeReadsThePairingAdmitsTheHost) {
    startBoth();
    settle();
    // Armed only after settle, so the write lands on a read made during the handshake, not during
    // start.
    pairing->recordUseBeforeNextRead(hostA);
    auto host = authenticated(hostA, 1);
    ASSERT_TRUE(recorder.waitFor("state", 1));
    EXPECT_EQ(recorder.of("state")[0].id, hostA);
    EXPECT_EQ(recorder.of("state")[0].route, DualLanRoute::usb);
}

TEST_F(DualLanPeersTest, RefusedHandshakesCloseWithoutAReport) {
    // 604,800,000 ms is seven days, so hostB's last use lies a week behind the clock.
    LANPairedHost stale = usedRecord(hostB, clock->wallMs() - 604'800'000, 2);
    storePairings({usedRecord(hostA, clock->wallMs() - 1000, 1), stale});
    // Naming hostA twice is refused with an error report.
    peers->start({hostA, hostA}, listener, std::nullopt, {});
    ASSERT_TRUE(recorder.waitFor("error", 1));
    EXPECT_EQ(recorder.of("error")[0].message, "请选择两台已有有效配对的电脑");

    peers->start({hostA, hostB}, listener, std::nullopt, {});
    // The stale hostB pairing also ends this start with an error report.
    ASSERT_TRUE(recorder.waitFor("error", 2));

    // Fresh records for both hosts, so the suppression list alone decides hostB's refusal.
    storePairings({usedRecord(hostA, clock->wallMs() - 1000, 1), usedRecord(hostB, clock->wallMs() - 1000, 2)});
    peers->start({hostA, hostB}, listener, std::nullopt, {hostB});
    settle();
    struct Case {
        const char* what;
        std::string host;
        std::uint8_t key;
    };
    const Case cases[] = {
        {"a host outside the session", "11111111-0000-4000-8000-000000000001", 1},
        {"a suppressed host", hostB, 2},
        {"the wrong key", hostA, 9},
    };
    // Each case uses a fresh connection, and each refusal must close it.
    for (const auto& c : cases) {
        CoworkTestHost host(port);
        EXPECT_FALSE(host.authenticate(c.host, keyOf(c.key))) << c.what;
        EXPECT_TRUE(host.waitClosed()) << c.what;
    }
    // A first frame that is JSON but not an offer, and one over 4096 bytes.
    CoworkTestHost pinger(port);
    pinger.sendJSON({{"type", "ping"}, {"t", 1}});
    EXPECT_TRUE(pinger.waitClosed());
    CoworkTestHost large(port);
    // Only a header claiming 4097 bytes is sent, one over the limit before authentication, and the
    // link closes without the body.
    large.sendRaw(CoworkTestHost::header(4097));
    EXPECT_TRUE(large.waitClosed());
    settle();
    // None of the refused links produced a state report.
    EXPECT_TRUE(recorder.of("state").empty());
}

TEST_F(DualLanPeersTest, FrameLimitAfterAuthenticationIsSixteenMebibytes) {
    startBoth();
    auto host = authenticated(hostA, 1);
    ASSERT_TRUE(recorder.waitFor("state", 1));
    // Marks hostA active with epoch 1, so its frames are delivered as packets.
    peers->receiveMedia(hostA, 1);
    Bytes largest(16'777'216, 0x41);
    ASSERT_TRUE(host->sendFrame(largest));
    // Waits up to 20 s, because a 16 MiB frame crosses the socket.
    ASSERT_TRUE(recorder.waitFor("packet", 1, 20));
    EXPECT_EQ(recorder.of("packet")[0].payload.size(), largest.size());
    EXPECT_EQ(recorder.of("packet")[0].epoch, 1u);

    // One byte over the authenticated limit closes the link. The state report that follows has no
    // route.
    host->sendRaw(CoworkTestHost::header(16'777'217));
    EXPECT_TRUE(host->waitClosed());
    ASSERT_TRUE(recorder.waitFor("state", 2));
    EXPECT_EQ(recorder.of("state")[1].route, std::nullopt);
}

// Frames from a host that is not yet active are kept. When it becomes active, the kept side state
// is delivered with the new epoch, sideTools before sideDisplayState although they arrived the
// other way round, and then the live frames. Only the first three packets are checked, so welcome
// and video-before are absent from those.
TEST_F(DualLanPeersTest, KeptStateIsReplayedInOrderWhenTheHostBecomesActive) {
    startBoth();
    auto host = authenticated(hostA, 1);
    ASSERT_TRUE(recorder.waitFor("state", 1));
    // Not active yet: kept, not delivered.
    host->sendJSON({{"type", "sideDisplayState"}, {"v", 1}});
    host->sendJSON({{"type", "sideTools"}, {"v", 1}});
    host->sendJSON({{"type", "welcome"}});
    host->sendFrame(CoworkTestHost::bytesOf("video-before"));
    // The answer to a ping comes after every frame before it was handled.
    host->sendJSON({{"type", "ping"}, {"t", 1}});
    // The pong is a barrier: every frame sent before the ping has been handled once it arrives.
    ASSERT_TRUE(host->readNonPing());
    settle();
    EXPECT_TRUE(recorder.of("packet").empty());

    peers->receiveMedia(hostA, 7);
    host->sendFrame(CoworkTestHost::bytesOf("video-after"));
    ASSERT_TRUE(recorder.waitFor("packet", 3));
    const auto packets = recorder.of("packet");
    auto text = [](const Event& e) { return std::string(e.payload.begin(), e.payload.end()); };
    EXPECT_NE(text(packets[0]).find("sideTools"), std::string::npos);
    EXPECT_NE(text(packets[1]).find("sideDisplayState"), std::string::npos);
    EXPECT_EQ(text(packets[2]), "video-after");
    for (const auto& p : packets) EXPECT_EQ(p.epoch, 7u);
}

TEST_F(DualLanPeersTest, SilentHostIsDroppedAfterFourteenSeconds) {
    startBoth();
    auto quiet = authenticated(hostA, 1);
    auto chatty = authenticated(hostB, 2);
    ASSERT_TRUE(recorder.waitFor("state", 2));
    settle();
    for (int tick = 0; tick < 5; ++tick) {
        // Five ticks of 3 s give 15 s. The chatty host answers after each tick and the quiet one
        // never sends.
        clock->advance(3);
        settle();
        chatty->sendJSON({{"type", "pong"}});
        settle();
    }
    // 15 s without a frame from the quiet host: gone; the chatty one stays.
    ASSERT_TRUE(recorder.waitFor("state", 3));
    const auto states = recorder.of("state");
    EXPECT_EQ(states[2].id, hostA);
    EXPECT_EQ(states[2].route, std::nullopt);
    EXPECT_TRUE(quiet->waitClosed());
    // The chatty host still receives the set's pings, with an integer t.
    const auto ping = chatty->readJSON();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->value("type", ""), "ping");
    EXPECT_TRUE((*ping)["t"].is_number_integer());
    // Exactly three reports: two links and the quiet host's drop.
    EXPECT_EQ(recorder.of("state").size(), 3u);
}

TEST_F(DualLanPeersTest, SendsReachOnlyTheNamedHostAndStopReportsLinks) {
    startBoth();
    auto a = authenticated(hostA, 1);
    auto b = authenticated(hostB, 2);
    ASSERT_TRUE(recorder.waitFor("state", 2));
    // Only hostA becomes active, with epoch 2.
    peers->receiveMedia(hostA, 2);
    // An epoch-tagged control for a host that is not active is dropped, while the untagged one
    // after it is sent. So the first non-ping frame at B is kf.
    peers->sendControl({{"type", "touch"}, {"phase", "began"}}, hostB, 2);  // stale: B is not active
    peers->sendControl({{"type", "kf"}}, hostB, std::nullopt);
    const auto atB = b->readNonPing();
    ASSERT_TRUE(atB);
    EXPECT_EQ(atB->value("type", ""), "kf");

    std::promise<std::optional<RelayError>> sent;
    peers->sendFrame(CoworkTestHost::frame(CoworkTestHost::bytesOf("{\"type\":\"touch\"}")), hostA,
                     [&](std::optional<RelayError> error) { sent.set_value(error); });
    // A successful write completes with no error.
    EXPECT_EQ(sent.get_future().get(), std::nullopt);
    const auto atA = a->readNonPing();
    ASSERT_TRUE(atA);
    EXPECT_EQ(atA->value("type", ""), "touch");

    std::promise<std::optional<RelayError>> missing;
    peers->sendFrame(CoworkTestHost::frame(CoworkTestHost::bytesOf("x")), "nobody",
                     [&](std::optional<RelayError> error) { missing.set_value(error); });
    // An unknown id completes with RelayError::closed.
    EXPECT_EQ(missing.get_future().get(), RelayError::closed);

    std::promise<std::size_t> stopped;
    peers->stop([&] { stopped.set_value(recorder.of("state").size()); });
    // The stop's completion runs after the close reports: two links up and two down make four.
    EXPECT_EQ(stopped.get_future().get(), 4u);
    EXPECT_TRUE(a->waitClosed());
    EXPECT_TRUE(b->waitClosed());
}

TEST_F(DualLanPeersTest, StopWritesWhatWasSentBeforeItThenCloses) {
    startBoth();
    auto a = authenticated(hostA, 1);
    ASSERT_TRUE(recorder.waitFor("state", 1));
    // A large frame still being written when the stop comes, and the
    // parked host's last words right behind it.
    const Bytes large(8 * 1024 * 1024, 0x41);
    // The 8 MiB frame is still being written when stop is called. Both controls queued after it
    // must also reach the host before the link closes.
    peers->sendFrame(CoworkTestHost::frame(large), hostA, {});
    peers->sendControl({{"type", "touch"}, {"phase", "cancelled"}, {"x", 0}, {"y", 0}}, hostA, std::nullopt);
    peers->sendControl({{"type", "legacyMedia"}, {"speaker", false}, {"microphone", false}}, hostA, std::nullopt);
    std::promise<void> stopped;
    peers->stop([&] { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    std::optional<Bytes> frame;
    // Frames other than the large one, pings for example, may come first and are skipped.
    do {
        frame = a->readFrame(20);
        ASSERT_TRUE(frame);
    } while (frame->size() != large.size());
    const auto cancel = a->readNonPing();
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->value("phase", ""), "cancelled");
    const auto media = a->readNonPing();
    ASSERT_TRUE(media);
    EXPECT_EQ(media->value("type", ""), "legacyMedia");
    EXPECT_TRUE(a->waitClosed());
}

// The peer set outliving its owner and the owner's queue: a task of the
// set's own transport queue holds it while the owner lets go of the set, of
// its listener and of the callback queue the listener runs on; the set's
// last reference then drops on the transport thread. In the program this is
// cowork ending (or the program quitting) while a transport task runs.
class DualLanPeersLifetimeTest : public ::testing::Test {
protected:
    // Built like DualLanPeersTest, but the callback queue is owned through a unique_ptr so a test
    // can destroy it. The set uses a plain LANPairingCoworkAccess and is started during setup.
    void SetUp() override {
        ASSERT_TRUE(crypto::ready());
        LANPairingStore::State state;
        state.hosts = {usedRecord(hostA, clock->wallMs() - 1000, 1),
                       usedRecord(hostB, clock->wallMs() - 1000, 2)};
        const auto bytes = LANPairingStore::encode(state);
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(LANPairingStore::writeKeychain(*secrets, *bytes));
        peers = DualLanPeers::create(installID, nlohmann::json{{"device", "iPad"}, {"legacyInput", 1}},
                                     *callbacks, std::make_shared<LANPairingCoworkAccess>(secrets), "Tablet",
                                     clock);
        peers->setCallbacks({
            [this](const std::string& id, std::uint64_t epoch, const Bytes& payload) {
                recorder.add({"packet", id, std::nullopt, epoch, payload, {}});
            },
            [this](const std::string& id, std::optional<DualLanRoute> route) {
                recorder.add({"state", id, route, 0, {}, {}});
            },
            [this](const std::string& message) { recorder.add({"error", {}, std::nullopt, 0, {}, message}); },
        });
        auto created = net::TcpListener::create({true, true}, port);
        ASSERT_TRUE(created);
        listener = *created;
        listener->setNewConnectionHandler([weak = std::weak_ptr<DualLanPeers>(peers)](auto connection) {
            if (auto peers = weak.lock()) peers->acceptIncoming(std::move(connection));
        });
        auto ready = std::make_shared<std::promise<void>>();
        auto once = std::make_shared<std::once_flag>();
        listener->setStateUpdateHandler(
            [ready, once](net::ListenerState state, const std::optional<net::NetError>&) {
                if (state == net::ListenerState::ready) std::call_once(*once, [&] { ready->set_value(); });
            });
        listener->start(*callbacks);
        ASSERT_EQ(ready->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
        peers->start({hostA, hostB}, listener, std::nullopt, {});
        std::promise<void> begun;
        // Returns once the transport queue reaches this task.
        peers->queue().async([&] { begun.set_value(); });
        begun.get_future().wait();
    }

    // Holds the transport queue busy, with a reference to the set, until
    // the returned promise is fulfilled.
    std::promise<void> holdTransport() {
        std::promise<void> open;
        // The task holds its own reference to the set and blocks the transport thread on a shared
        // future, which keeps the lambda copyable. The returned promise must be fulfilled, or that
        // thread stays blocked.
        peers->queue().async([keep = peers, opened = open.get_future().share()] { opened.wait(); });
        return open;
    }

    // The owner lets go of everything, its callback queue first of all but
    // after the set and the listener.
    std::weak_ptr<DualLanPeers> letGo() {
        std::weak_ptr<DualLanPeers> weak = peers;
        // Resets run in this order: set, listener, then callback queue. Afterwards the only
        // reference to the set is the one held by the blocked transport task.
        peers.reset();
        listener.reset();
        callbacks.reset();
        return weak;
    }

    static bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls every 10 ms and gives up once 10 s have passed.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // A new connection attempt; it succeeds only while the listener's socket accepts.
    bool listening() const { return CoworkTestHost(port).connected(); }

    TempDir dir;
    Recorder recorder;  // outlives the set, whose callbacks write into it
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(1000.0, wallMsNow());
    std::unique_ptr<ThreadQueue> callbacks = std::make_unique<ThreadQueue>("videoreceiver.queue", clock);
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretStore>(dir / "secrets");
    const std::string installID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    const std::string hostA = "0a1b2c3d-0000-4000-8000-00000000000a";
    const std::string hostB = "9f8e7d6c-0000-4000-8000-00000000000b";
    std::uint16_t port = freeTcpPort();
    std::shared_ptr<DualLanPeers> peers;
    std::shared_ptr<net::TcpListener> listener;

private:
    static std::int64_t wallMsNow() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

// The set, and with it the listener whose queue is gone, goes on the
// transport thread; the listener's socket closes there.
TEST_F(DualLanPeersLifetimeTest, TheLastReferenceDropsOnTheTransportThreadAfterTheQueuesAreGone) {
    ASSERT_TRUE(listening());
    auto open = holdTransport();
    const auto weak = letGo();
    // Unblocking the task lets its reference to the set, the last one, drop on the transport
    // thread.
    open.set_value();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    // The listener went with the set, so the port stops accepting.
    EXPECT_TRUE(eventually([&] { return !listening(); })) << "the listener's socket stayed open";
}

// A stop that runs after the callback queue is gone closes the links and
// reports nothing: the reports have nowhere to go.
TEST_F(DualLanPeersLifetimeTest, AStopAfterTheCallbackQueueIsGoneClosesTheLinksQuietly) {
    CoworkTestHost host(port);
    ASSERT_TRUE(host.connected());
    ASSERT_TRUE(host.authenticate(hostA, keyOf(1)));
    ASSERT_TRUE(recorder.waitFor("state", 1));
    auto open = holdTransport();
    // Queued behind the held task, so the stop runs only after the callback queue is destroyed.
    peers->stop([this] { recorder.add({"stopped", {}, std::nullopt, 0, {}, {}}); });
    // Keeps the set alive through the stop, which holds it only weakly.
    peers->queue().async([keep = peers] {});
    const auto weak = letGo();
    open.set_value();
    EXPECT_TRUE(host.waitClosed());
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    // Only the link's report arrived: neither the close report nor the stop's completion was
    // delivered.
    EXPECT_EQ(recorder.of("state").size(), 1u);
    EXPECT_TRUE(recorder.of("stopped").empty());
}

}  // namespace
}  // namespace slate::test
