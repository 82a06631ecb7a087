// Both ends of a relay room through the test relay on 127.0.0.1 over TLS:
// authentication, bulk data both ways, the relay's misbehaviours and the
// failures they must produce, send rules and the end of a client.

#include <gtest/gtest.h>

#include <future>

#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "relay/RelayRig.h"
#include "support/TransferSize.h"

namespace slate::test {
namespace {

class SecureRelayClientTest : public CertificateSuite {
protected:
    static TestCertificates& certs() { return *certificates_; }
};

std::vector<std::string> withClosed(std::vector<std::string> phases, std::vector<std::string> tail) {
    phases.insert(phases.end(), tail.begin(), tail.end());
    return phases;
}

// Sends `data` in pieces of at most 1 MiB, each after the previous completed.
void sendAll(ClientProbe& probe, const Bytes& data, std::size_t piece = SecureRelayClient::maxPendingBytes) {
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::size_t n = std::min(piece, data.size() - at);
        auto error = probe.send(Bytes(data.begin() + at, data.begin() + at + n));
        ASSERT_FALSE(error) << *error;
    }
}

// Wire bytes of a sequence of application sends: each piece is cut into
// records of at most 65,536 bytes, each with a 4-byte length and 17 bytes of
// overhead.
std::uint64_t wireBytes(std::uint64_t total, std::uint64_t piece) {
    std::uint64_t bytes = 0;
    for (std::uint64_t at = 0; at < total; at += piece) {
        const std::uint64_t n = std::min(piece, total - at);
        const std::uint64_t records = (n + 65535) / 65536;
        bytes += n + records * (4 + 17);
    }
    return bytes;
}

TEST_F(SecureRelayClientTest, BothRolesAuthenticateAndMoveTenMebibytesEachWayIntact) {
    TestRelay relay(certs());
    const auto invitation = relay.invitation();
    ClientProbe mac(RelayRole::mac, invitation, certs().caFile());
    ClientProbe ipad(RelayRole::ipad, invitation, certs().caFile());
    mac.start();
    ipad.start();
    ASSERT_TRUE(mac.waitForPhase("authenticated")) << ::testing::PrintToString(mac.phases());
    ASSERT_TRUE(ipad.waitForPhase("authenticated")) << ::testing::PrintToString(ipad.phases());
    EXPECT_EQ(mac.phases(), successPhases());
    EXPECT_EQ(ipad.phases(), successPhases());
    ASSERT_TRUE(mac.waitReady());
    ASSERT_TRUE(ipad.waitReady());
    EXPECT_EQ(mac.readyCalls(), 1);
    EXPECT_EQ(ipad.readyCalls(), 1);

    // Ten MiB each way with SLATE_FULL_TRANSFERS=1 (scripts/bench); three in
    // the test run, still several pieces of either size.
    const std::size_t kSize = transferBytes(10 * 1024 * 1024, 3 * 1024 * 1024);
    const Bytes toIpad = pattern(kSize, 1);
    const Bytes toMac = pattern(kSize, 2);
    // Odd piece sizes so that record boundaries fall anywhere.
    std::thread macSender([&] { sendAll(mac, toIpad, 1000003); });
    sendAll(ipad, toMac, 777777);
    macSender.join();
    ASSERT_TRUE(ipad.waitReceived(kSize));
    ASSERT_TRUE(mac.waitReceived(kSize));
    EXPECT_EQ(crypto::sha256(ipad.received()), crypto::sha256(toIpad));
    EXPECT_EQ(crypto::sha256(mac.received()), crypto::sha256(toMac));

    mac.client->stop();
    ASSERT_TRUE(mac.waitClosed());
    ASSERT_TRUE(ipad.waitClosed());
    EXPECT_EQ(mac.phases(), withClosed(successPhases(), {"closed"}));
    EXPECT_EQ(ipad.phases(), withClosed(successPhases(), {"failed/peer-closed", "closed"}));
    EXPECT_FALSE(mac.closedError());
    EXPECT_EQ(ipad.closedError(), RelayClientError(RelayError::closed));

    // The counters equal the bytes each side moved: hello line, opening
    // (header and authentication record) and records out; ready line,
    // the peer's opening and records in.
    const std::uint64_t hello =
        std::string(R"({"role":"mac","room":")").size() + 64 + std::string(R"(","v":1})").size() + 1;
    const std::uint64_t macOpening = 24 + 4 + 17 + 21;
    const std::uint64_t ipadOpening = 24 + 4 + 17 + 22;
    const auto macLast = mac.snapshots().back();
    const auto ipadLast = ipad.snapshots().back();
    EXPECT_TRUE(macLast.ended);
    EXPECT_EQ(macLast.pendingSentBytes, 0u);
    EXPECT_EQ(macLast.uncertainSentBytes, 0u);
    EXPECT_EQ(macLast.sentBytes, hello + macOpening + wireBytes(kSize, 1000003));
    EXPECT_EQ(macLast.receivedBytes, 6 + ipadOpening + wireBytes(kSize, 777777));
    EXPECT_EQ(ipadLast.sentBytes, hello + 1 + ipadOpening + wireBytes(kSize, 777777));
    EXPECT_EQ(ipadLast.receivedBytes, 6 + macOpening + wireBytes(kSize, 1000003));
    ASSERT_TRUE(macLast.authenticatedAt);
    EXPECT_GE(*macLast.authenticatedAt, macLast.startedAt);
}

// Relay behaviours that must change nothing for the two ends.
class HarmlessRelayKnob : public SecureRelayClientTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HarmlessRelayKnob, ChangesNothing) {
    const std::vector<std::string> knobs = {"--target", "ipad", GetParam()};
    TestRelay relay(certs(), std::vector<std::string>(knobs.begin() + 2, knobs.end()));
    const auto invitation = relay.invitation();
    ClientProbe mac(RelayRole::mac, invitation, certs().caFile());
    ClientProbe ipad(RelayRole::ipad, invitation, certs().caFile());
    mac.start();
    ipad.start();
    ASSERT_TRUE(ipad.waitForPhase("authenticated")) << ::testing::PrintToString(ipad.phases());
    ASSERT_TRUE(mac.waitForPhase("authenticated"));
    // Just over one record, then an empty piece (no record at all), then a
    // handful of small ones that a coalescing relay delivers in one burst.
    const Bytes big = pattern(65537, 3);
    ASSERT_FALSE(mac.send(big));
    ASSERT_FALSE(mac.send({}));
    Bytes all = big;
    for (int i = 0; i < 5; ++i) {
        const Bytes small = pattern(100 + static_cast<std::size_t>(i), 10 + static_cast<std::uint32_t>(i));
        mac.client->sendPlainData(small, {});
        all.insert(all.end(), small.begin(), small.end());
    }
    ASSERT_TRUE(ipad.waitReceived(all.size()));
    EXPECT_EQ(ipad.received(), all);
    EXPECT_EQ(ipad.dataCalls(), 7);  // 65,536 + 1, then five small records
    EXPECT_EQ(ipad.phases(), successPhases());
}

INSTANTIATE_TEST_SUITE_P(Knobs, HarmlessRelayKnob, ::testing::Values("--fragment", "--coalesce"),
                         [](const auto& info) { return std::string(info.param).substr(2); });

struct FaultCase {
    const char* name;
    std::vector<std::string> knobs;  // applied to bytes going to the ipad
    bool sendFirst;                  // the mac sends one 1000-byte piece after authentication
    std::vector<std::string> ipadTail;  // the ipad's texts after its success texts
    std::size_t successes;              // how many of the success texts come first
};

class RelayFault : public SecureRelayClientTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RelayFault, EndsTheClientWithTheNamedError) {
    const FaultCase& c = GetParam();
    TestRelay relay(certs(), c.knobs);
    const auto invitation = relay.invitation();
    ClientProbe mac(RelayRole::mac, invitation, certs().caFile());
    ClientProbe ipad(RelayRole::ipad, invitation, certs().caFile());
    mac.start();
    ipad.start();
    if (c.sendFirst) {
        ASSERT_TRUE(mac.waitForPhase("authenticated"));
        ASSERT_TRUE(ipad.waitForPhase("authenticated"));
        mac.client->sendPlainData(pattern(1000, 4), {});
    }
    ASSERT_TRUE(ipad.waitClosed()) << ::testing::PrintToString(ipad.phases());
    std::vector<std::string> expected = successPhases();
    expected.resize(c.successes);
    expected.insert(expected.end(), c.ipadTail.begin(), c.ipadTail.end());
    EXPECT_EQ(ipad.phases(), expected) << relay.output();
    EXPECT_EQ(ipad.dataCalls(), 0);
    // The relay ends the partner too.
    ASSERT_TRUE(mac.waitClosed());
    EXPECT_EQ(mac.phases().back(), "closed");
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, RelayFault,
    ::testing::Values(
        FaultCase{"FlippedAuthenticationRecord",
                  {"--flip-record", "0"},
                  false,
                  {"record-failure phase=2 encrypted=1 accepted=0 cipher-bytes=38 reason=pull-validation",
                   "failed/crypto", "closed"}, 4},
        FaultCase{"FlippedDataRecord",
                  {"--flip-record", "1"},
                  true,
                  {"record-failure phase=3 encrypted=1 accepted=1 cipher-bytes=1017 reason=pull-validation",
                   "failed/crypto", "closed"}, 5},
        FaultCase{"InjectedRecord",
                  {"--inject-record", "1"},
                  true,
                  {"record-failure phase=3 encrypted=1 accepted=1 cipher-bytes=25 reason=pull-validation",
                   "failed/crypto", "closed"}, 5},
        FaultCase{"InjectedBeforeAuthentication",
                  {"--inject-record", "0"},
                  false,
                  {"record-failure phase=2 encrypted=1 accepted=0 cipher-bytes=25 reason=pull-validation",
                   "failed/crypto", "closed"}, 4},
        FaultCase{"DropInTheMiddleOfARecord", {"--drop-mid-record", "1"}, true, {"failed/peer-closed", "closed"}, 5},
        FaultCase{"CloseAfterSomeBytes",
                  {"--close-after", "30"},
                  false,
                  {"failed/peer-closed", "closed"}, 4},
        FaultCase{"WrongReadyLine", {"--ready-line", "READZ"}, false, {"failed/invalid-frame", "closed"}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecureRelayClientTest, WrongReadyLineOneByteAtATimeFails) {
    // "RE\n" differs at its third byte.
    TestRelay relay(certs(), {"--fragment", "--ready-line", "RE"});
    const auto invitation = relay.invitation();
    ClientProbe mac(RelayRole::mac, invitation, certs().caFile());
    ClientProbe ipad(RelayRole::ipad, invitation, certs().caFile());
    mac.start();
    ipad.start();
    ASSERT_TRUE(ipad.waitClosed());
    EXPECT_EQ(ipad.phases(), (std::vector<std::string>{"connecting", "tls-ready-waiting-peer",
                                                        "failed/invalid-frame", "closed"}));
}

TEST_F(SecureRelayClientTest, SendRulesRefuseWithoutTouchingTheClient) {
    TestRelay relay(certs());
    const auto invitation = relay.invitation();
    ClientProbe mac(RelayRole::mac, invitation, certs().caFile());
    ClientProbe ipad(RelayRole::ipad, invitation, certs().caFile());

    // Before authentication: refused, nothing written.
    EXPECT_EQ(ipad.send(pattern(10, 5)), RelayClientError(RelayError::closed));

    mac.start();
    ipad.start();
    ASSERT_TRUE(ipad.waitForPhase("authenticated"));
    ASSERT_TRUE(mac.waitForPhase("authenticated"));

    EXPECT_EQ(ipad.send(pattern(SecureRelayClient::maxPendingBytes + 1, 6)), RelayClientError(RelayError::overflow));

    // Full 1 MiB pieces are accepted. The mac stops taking records, so the
    // relay and then the ipad's writes stall; with one 1 MiB piece stuck in
    // flight, even one more byte is refused.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    mac.onData = [gate](const Bytes&) { gate.wait(); };
    std::mutex m;
    std::condition_variable cv;
    std::size_t completed = 0, accepted = 0;
    bool stalled = false;
    for (int i = 0; i < 256 && !stalled; ++i) {
        ipad.client->sendPlainData(pattern(SecureRelayClient::maxPendingBytes, 7), [&](auto error) {
            EXPECT_FALSE(error);
            std::lock_guard lock(m);
            ++completed;
            cv.notify_all();
        });
        ++accepted;
        std::unique_lock lock(m);
        stalled = !cv.wait_for(lock, 2s, [&] { return completed == accepted; });
    }
    ASSERT_TRUE(stalled) << "the writes never stalled";
    EXPECT_EQ(ipad.send(pattern(1, 6)), RelayClientError(RelayError::overflow));
    EXPECT_EQ(ipad.send(pattern(SecureRelayClient::maxPendingBytes, 6)), RelayClientError(RelayError::overflow));
    release.set_value();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return completed == accepted; }));
    }
    const std::size_t total = accepted * SecureRelayClient::maxPendingBytes;
    ASSERT_TRUE(mac.waitReceived(total));
    EXPECT_EQ(mac.dataCalls(), int(accepted * 16));  // 16 records of 64 KiB per piece

    // Still open and working.
    EXPECT_FALSE(ipad.send(pattern(5, 8)));
    ASSERT_TRUE(mac.waitReceived(total + 5));
    EXPECT_EQ(ipad.closedCalls(), 0);

    ipad.client->stop();
    ipad.client->stop();
    ASSERT_TRUE(ipad.waitClosed());
    EXPECT_EQ(ipad.send(pattern(1, 9)), RelayClientError(RelayError::closed));
    ASSERT_TRUE(mac.waitClosed());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ipad.closedCalls(), 1);
    const auto phases = ipad.phases();
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "closed"), 1);
}

TEST_F(SecureRelayClientTest, ClientStoppedBeforeStartEndsWithOneEmptySnapshot) {
    TestRelay relay(certs());
    ClientProbe ipad(RelayRole::ipad, relay.invitation(), certs().caFile());
    ipad.client->stop();
    ASSERT_TRUE(ipad.waitClosed());
    ipad.start();  // after the end: nothing
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ipad.phases(), std::vector<std::string>{"closed"});
    EXPECT_FALSE(ipad.closedError());
    const auto snapshots = ipad.snapshots();
    ASSERT_EQ(snapshots.size(), 1u);
    const auto keyed = snapshots[0].toJson();
    EXPECT_TRUE(snapshots[0].ended);
    EXPECT_EQ(snapshots[0].sentBytes + snapshots[0].receivedBytes + snapshots[0].uncertainSentBytes +
                  snapshots[0].pendingSentBytes,
              0u);
    EXPECT_FALSE(keyed.contains("authenticatedAt"));
    EXPECT_FALSE(keyed.contains("path"));
}

}  // namespace
}  // namespace slate::test
