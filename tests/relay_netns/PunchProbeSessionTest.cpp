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
class PunchSession : public RemoteProbe {
public:
    PunchSession(RelayRole role, const RelayInvitation& invitation, const std::filesystem::path& caFile,
                 InfoPlist info, const std::string& netns = {})
        : RemoteProbe(
              std::make_shared<ThreadQueue>(std::string("test.punch.") + std::string(rawValue(role)))) {
        if (!netns.empty()) queue().sync([&] { entered_ = enterNetworkNamespace(netns); });
        P2PRemoteClientOptions options;
        options.info = std::move(info);
        options.extraCaFile = caFile;
        queue().sync([&] {
            client =
                P2PRemoteClient::create(role, invitation, queuePointer(), false, true, std::move(options));
            client->setChildICEProfile(ICEProfile::multiSocketIPv4);
        });
        recordReports();
    }

    bool entered() const { return entered_; }
    // Sends and waits for the completion.
    std::optional<RelayClientError> send(Bytes data) {
        std::optional<std::optional<RelayClientError>> result;
        client->sendPlainData(std::move(data), [this, &result](std::optional<RelayClientError> error) {
            record([&] { result = error; });
        });
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }, 40s));
        std::optional<RelayClientError> outcome = RelayError::closed;
        record([&] {
            if (result) outcome = *result;
        });
        return outcome;
    }

private:
    bool entered_ = true;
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
        ASSERT_TRUE(side->waitClosed(40s)) << side->describe() << relay.output();
        EXPECT_TRUE(side->hasLine("p2p fresh nonce confirmed")) << side->describe();
        EXPECT_TRUE(side->hasLine("p2p multi socket pool started sockets=8")) << side->describe();
        EXPECT_EQ(side->closedError(), RelayClientError(RelayError::closed));
        EXPECT_EQ(side->readyCalls(), 0);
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
    ASSERT_TRUE(tablet.waitClosed(40s)) << tablet.describe();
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
    SLATE_REQUIRE_OR_SKIP(iso.privateNetwork && iso.realRoot,
                          "needs root and a private network namespace: " << iso.problem);
    NatTestBed bed(NatKind::portRange, NatKind::portPreserving);
    if (bed.problem().empty()) bed.startStunResponders(std::string(SLATE_BINARY_DIR) + "/bin/stunresponder");
    SLATE_REQUIRE_OR_SKIP(bed.problem().empty(), bed.problem());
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
    ASSERT_TRUE(tablet.waitSettled(40s)) << tablet.describe();
    ASSERT_TRUE(host.waitSettled(40s)) << host.describe();
    ASSERT_EQ(tablet.readyCalls(), 1) << tablet.describe() << "--- host ---\n"
                                      << host.describe() << relay.output();
    ASSERT_EQ(host.readyCalls(), 1) << host.describe();
    for (PunchSession* side : {&tablet, &host}) {
        EXPECT_TRUE(side->hasLine("p2p multi socket STUN complete samples=8")) << side->describe();
        EXPECT_TRUE(side->hasLine("p2p multi socket authenticated FD selected")) << side->describe();
        EXPECT_EQ(side->paths(), std::vector<std::string>{"P2P直连 · 已加密"});
    }
    const Bytes fromHost = hostLinkFrame(R"({"type":"welcome"})");
    const Bytes fromTablet = hostLinkFrame(R"({"type":"hello"})");
    ASSERT_NO_FATAL_FAILURE(exchangeFrames(tablet, host, fromTablet, fromHost, 40s));
}

}  // namespace
}  // namespace slate::test
