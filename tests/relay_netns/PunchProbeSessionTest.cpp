// The multi-socket punch inside remote sessions: two probe sessions of a
// relay upgrade (host end and tablet end, profile multiSocketIPv4) meet in
// the signalling room, run their punch probes with the "punch" signals
// carried in it, and the direct peer starts on the punched socket.
//  - On 127.0.0.1 nothing answers STUN: both probes fail in the STUN phase
//    and both sessions close.
//  - Behind two NATs of the NAT test bed, with the relay and the STUN
//    responder on its internet, the punch wins a socket pair, the sessions
//    commit the direct path on it and carry host link frames.

#include <gtest/gtest.h>

#include <regex>

#include "platform/Encoding.h"
#include "relay/RemoteRig.h"
#include "support/ChildProcess.h"
#include "support/InCi.h"
#include "support/InternetRelay.h"
#include "support/NatTestBed.h"
#include "support/NetworkIsolation.h"
#include "support/ShellCommand.h"
#include "support/TempDir.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;

// One probe session on a queue of its own, optionally living in a network
// namespace (its sockets, and the relay connections it opens, are made
// there).
class PunchSession {
public:
    PunchSession(RelayRole role, const RelayInvitation& invitation, const std::filesystem::path& caFile,
                 InfoPlist info, const std::string& netns = {})
        : queue_(std::make_shared<ThreadQueue>(std::string("test.punch.") + std::string(rawValue(role)))) {
        if (!netns.empty()) queue_->sync([&] { entered_ = enterNetworkNamespace(netns); });
        P2PRemoteClientOptions options;
        options.info = std::move(info);
        options.extraCaFile = caFile;
        queue_->sync([&] {
            client = P2PRemoteClient::create(role, invitation, queue_, false, true, std::move(options));
            client->setChildICEProfile(ICEProfile::multiSocketIPv4);
        });
        client->onDiagnostic = [this](const std::string& line) { record([&] { lines_.push_back(line); }); };
        client->onPath = [this](const std::string& path) { record([&] { paths_.push_back(path); }); };
        client->onReady = [this] { record([&] { ++ready_; }); };
        client->onData = [this](Bytes data) {
            record([&] { received_.insert(received_.end(), data.begin(), data.end()); });
        };
        client->onClosed = [this](std::optional<RelayClientError> error) {
            record([&] {
                ++closed_;
                closedError_ = error;
            });
        };
    }
    ~PunchSession() {
        client->stop();
        waitFor([&] { return closed_ > 0; }, 10s);
        queue_->sync([this] { client.reset(); });
        // Relay connections still ending hold the queue; it stops here, so
        // their late reports are dropped and never reach this session.
        queue_->stop();
    }

    bool entered() const { return entered_; }
    void start() { client->start(); }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 40s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, done);
    }
    // Waits under the lock, so the conditions read the fields directly.
    bool waitClosed() {
        return waitFor([&] { return closed_ > 0; });
    }
    bool waitSettled() {
        return waitFor([&] { return ready_ > 0 || closed_ > 0; });
    }
    bool waitReceived(std::size_t bytes) {
        return waitFor([&] { return received_.size() >= bytes; });
    }
    bool hasLine(const std::string& line) {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    std::string describe() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& line : lines_) out += line + "\n";
        return out;
    }
    int closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::optional<RelayClientError> closedError() {
        std::lock_guard lock(mutex_);
        return closedError_;
    }
    int ready() {
        std::lock_guard lock(mutex_);
        return ready_;
    }
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    Bytes received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::optional<RelayClientError> send(Bytes data) {
        std::optional<std::optional<RelayClientError>> result;
        client->sendPlainData(std::move(data), [this, &result](std::optional<RelayClientError> error) {
            record([&] { result = error; });
        });
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
        std::lock_guard lock(mutex_);
        return result ? *result : std::optional<RelayClientError>(RelayError::closed);
    }

    std::shared_ptr<P2PRemoteClient> client;

private:
    void record(const std::function<void()>& change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        changed_.notify_all();
    }

    std::shared_ptr<ThreadQueue> queue_;
    bool entered_ = true;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_, paths_;
    Bytes received_;
    int ready_ = 0, closed_ = 0;
    std::optional<RelayClientError> closedError_;
};

nlohmann::json punchSwitches() {
    return {{"P2PMultiSocketProbe", true}, {"P2PICEServers", nlohmann::json::array()}};
}

TEST(PunchProbeSession, WithoutStunAnswersBothProbesFailAndBothSessionsClose) {
    SLATE_REQUIRE_ISOLATION();
    TestCertificates certificates;
    TestRelay relay(certificates);
    const auto invitation = relay.invitation();
    PunchSession tablet(RelayRole::ipad, invitation, certificates.caFile(),
                        remoteInfo(relay, punchSwitches()));
    PunchSession host(RelayRole::mac, invitation, certificates.caFile(), remoteInfo(relay, punchSwitches()));
    tablet.start();
    host.start();
    const std::string failed = "p2p multi socket failed phase=STUN localSamples=0 edges=0";
    for (PunchSession* side : {&tablet, &host}) {
        ASSERT_TRUE(side->waitClosed()) << side->describe() << relay.output();
        EXPECT_TRUE(side->hasLine("p2p fresh nonce confirmed")) << side->describe();
        EXPECT_TRUE(side->hasLine("p2p multi socket pool started sockets=8")) << side->describe();
        EXPECT_EQ(side->closedError(), RelayClientError(RelayError::closed));
        EXPECT_EQ(side->ready(), 0);
    }
    // The first probe to fail closes its session; the other end may then
    // lose its signalling before its own probe gives up.
    EXPECT_TRUE(tablet.hasLine(failed) || host.hasLine(failed)) << tablet.describe() << host.describe();
}

// A scripted host end in the signalling room of a tablet probe session:
// hello and helloAck with the multi-socket punch, then `script`.
void againstScriptedHost(
    const std::function<void(ScriptedSignal&, const std::string&, const std::string&)>& script,
    const std::function<void(PunchSession&)>& check) {
    TestCertificates certificates;
    TestRelay relay(certificates);
    const auto invitation = relay.invitation();
    PunchSession tablet(RelayRole::ipad, invitation, certificates.caFile(),
                        remoteInfo(relay, punchSwitches()));
    ScriptedSignal host(RelayRole::mac, invitation, relay, certificates);
    tablet.start();
    host.start();
    auto hello = host.waitMessage("hello");
    ASSERT_TRUE(hello) << tablet.describe();
    EXPECT_EQ((*hello)["multiSocketProbeV1"], "1");
    const std::string tabletNonce = (*hello)["nonce"];
    const std::string hostNonce = encoding::base64(Bytes(32, 7));
    host.send({{"kind", "hello"},
               {"nonce", hostNonce},
               {"sender", hostNonce},
               {"receiver", tabletNonce},
               {"multiSocketProbeV1", "1"}});
    host.send({{"kind", "helloAck"},
               {"sender", hostNonce},
               {"receiver", tabletNonce},
               {"multiSocketProbeV1", "1"}});
    script(host, hostNonce, tabletNonce);
    ASSERT_TRUE(tablet.waitClosed()) << tablet.describe();
    EXPECT_TRUE(tablet.hasLine("p2p multi socket pool started sockets=8")) << tablet.describe();
    check(tablet);
}

TEST(PunchProbeSession, RtcMessagesHeldWhileThePunchRunsAreBoundedAtSixtyFour) {
    againstScriptedHost(
        [](ScriptedSignal& host, const std::string& hostNonce, const std::string& tabletNonce) {
            for (int i = 0; i < 65; ++i) {
                host.send(
                    {{"kind", "rtc"},
                     {"sender", hostNonce},
                     {"receiver", tabletNonce},
                     {"candidate", "candidate:" + std::to_string(i) + " 1 UDP 1 11.0.0.3 4000 typ host"},
                     {"mid", "0"}});
            }
        },
        [](PunchSession& tablet) {
            EXPECT_EQ(tablet.closedError(), RelayClientError(RelayError::overflow)) << tablet.describe();
            // Held, not yet seen as remote candidates.
            EXPECT_FALSE(tablet.hasLine("p2p remote candidate host")) << tablet.describe();
        });
}

TEST(PunchProbeSession, AnInvalidPunchSignalFailsTheProbeAndClosesTheSession) {
    againstScriptedHost(
        [](ScriptedSignal& host, const std::string& hostNonce, const std::string& tabletNonce) {
            const std::string privateSample = R"([{"slot":"0","ip":"10.1.2.3","port":"4000"}])";
            host.send({{"kind", "punchSamples"},
                       {"sender", hostNonce},
                       {"receiver", tabletNonce},
                       {"body", encoding::base64(Bytes(privateSample.begin(), privateSample.end()))}});
        },
        [](PunchSession& tablet) {
            EXPECT_TRUE(tablet.hasLine("p2p multi socket failed phase=STUN localSamples=0 edges=0"))
                << tablet.describe();
            EXPECT_EQ(tablet.closedError(), RelayClientError(RelayError::closed));
        });
}

TEST(PunchProbeSession, BehindTwoNatsTheSessionsCommitTheDirectPathOnThePunchedSocket) {
    const auto& iso = isolation();
    if (!(iso.privateNetwork && iso.realRoot)) {
        if (inCi()) FAIL() << "needs root and a private network namespace: " << iso.problem;
        GTEST_SKIP() << "needs root and a private network namespace: " << iso.problem;
    }
    NatTestBed bed(NatKind::portRange, NatKind::portPreserving);
    if (bed.problem().empty()) bed.startStunResponders(std::string(SLATE_BINARY_DIR) + "/bin/stunresponder");
    if (!bed.problem().empty()) {
        if (inCi()) FAIL() << bed.problem();
        GTEST_SKIP() << bed.problem();
    }
    TestCertificates certificates;
    InternetRelay relay(bed, certificates);
    ASSERT_TRUE(relay.ok()) << relay.output();
    nlohmann::json switches = punchSwitches();
    switches["P2PSignalingPort"] = relay.signalPort();
    PunchSession tablet(RelayRole::ipad, relay.invitation(), certificates.caFile(), InfoPlist(switches),
                        bed.host('a'));
    PunchSession host(RelayRole::mac, relay.invitation(), certificates.caFile(), InfoPlist(switches),
                      bed.host('b'));
    ASSERT_TRUE(tablet.entered() && host.entered());
    tablet.start();
    host.start();
    ASSERT_TRUE(tablet.waitSettled()) << tablet.describe();
    ASSERT_TRUE(host.waitSettled()) << host.describe();
    ASSERT_EQ(tablet.ready(), 1) << tablet.describe() << "--- host ---\n"
                                 << host.describe() << relay.output();
    ASSERT_EQ(host.ready(), 1) << host.describe();
    for (PunchSession* side : {&tablet, &host}) {
        EXPECT_TRUE(side->hasLine("p2p multi socket STUN complete samples=8")) << side->describe();
        EXPECT_TRUE(side->hasLine("p2p multi socket authenticated FD selected")) << side->describe();
        EXPECT_EQ(side->paths(), std::vector<std::string>{"P2P直连 · 已加密"});
    }
    const Bytes fromHost = hostLinkFrame(R"({"type":"welcome"})");
    const Bytes fromTablet = hostLinkFrame(R"({"type":"hello"})");
    EXPECT_FALSE(host.send(fromHost));
    EXPECT_FALSE(tablet.send(fromTablet));
    ASSERT_TRUE(tablet.waitReceived(fromHost.size()));
    ASSERT_TRUE(host.waitReceived(fromTablet.size()));
    EXPECT_EQ(tablet.received(), fromHost);
    EXPECT_EQ(host.received(), fromTablet);
}

}  // namespace
}  // namespace slate::test
