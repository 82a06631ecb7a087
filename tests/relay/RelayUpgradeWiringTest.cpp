// The relay upgrade's seam in the tablet's remote client, against a scripted
// host end (a signalling peer and a bare media relay connection): at the
// relay commit the client installs the upgrade and announces it as an
// "LFU1" control record on the media relay, host link bytes travel as data
// records both ways, and a control record whose envelope is wrong, or one
// sent when control on the relay was not negotiated, closes the session with
// RelayError::invalidFrame. When the signalling connection ends, or a send
// on it fails, the session stays on the relay: only the upgrade's control
// over signalling is lost. Also the probe session's room key.

#include <gtest/gtest.h>

#include <sodium.h>

#include <future>

#include "platform/Encoding.h"
#include "relay/RelayUpgradeChildKey.h"
#include "relay/RelayUpgradeControl.h"
#include "relay/RelayUpgradeWire.h"
#include "relay/RemoteRig.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;
using RelayUpgradeWire::Kind;

class RelayUpgradeWiring : public CertificateSuite {};

const std::string kHostNonce = encoding::base64(Bytes(32, 7));

std::vector<RelayUpgradeWire::Record> recordsOf(const Bytes& stream) {
    RelayUpgradeWire::Parser parser;
    auto records = parser.append(stream);
    EXPECT_TRUE(records);
    return records ? *records : std::vector<RelayUpgradeWire::Record>{};
}

// The records the media connection received, once there are `count`.
std::vector<RelayUpgradeWire::Record> waitRecords(ClientProbe& media, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        auto records = recordsOf(media.received());
        if (records.size() >= count) return records;
        std::this_thread::sleep_for(10ms);
    }
    return recordsOf(media.received());
}

UpgradeControlMap jsonMap(const RelayUpgradeWire::Record& record) {
    auto map = readUpgradeControlJson(record.payload);
    EXPECT_TRUE(map);
    return map ? *map : UpgradeControlMap{};
}

Bytes controlRecord(const UpgradeControlMap& message, RelayUpgradeWire::SendSequence& sent) {
    const std::string json = nlohmann::json(message).dump();
    auto record = RelayUpgradeWire::encodeControl(Bytes(json.begin(), json.end()), sent);
    EXPECT_TRUE(record);
    return record ? *record : Bytes{};
}

Bytes dataRecord(const Bytes& payload, RelayUpgradeWire::SendSequence& sent) {
    auto record = RelayUpgradeWire::encode({Kind::data, sent.next++, payload});
    EXPECT_TRUE(record);
    return record ? *record : Bytes{};
}

// The tablet's session committed to the relay by a scripted host that
// offered the upgrade (with control on the relay unless told otherwise).
struct RelayedTablet {
    RelayedTablet(TestCertificates& certificates, bool controlOnRelay, bool allowed = true)
        : relay(certificates),
          invitation(relay.invitation()),
          tablet(RelayRole::ipad, invitation, certificates,
                 remoteInfo(relay, {{"P2PRelayUpgrade", true}, {"P2PICEServers", nlohmann::json::array()}})),
          hostSignal(RelayRole::mac, invitation, relay, certificates),
          hostMedia(RelayRole::mac, invitation, certificates.caFile()) {
        if (!allowed) tablet.client->setRelayUpgradeAllowed(false);
        tablet.start();
        hostSignal.start();
        hostMedia.start();
        auto hello = hostSignal.waitMessage("hello");
        EXPECT_TRUE(hello) << tablet.describe();
        if (!hello) return;
        tabletNonce = (*hello)["nonce"];
        EXPECT_EQ((*hello)["relayUpgrade"], "1");
        EXPECT_EQ((*hello)["upgradeControlRelay"], "1");
        P2PSignalMessage offer = {{"relayUpgrade", "1"}, {"continuousProbe", "1"}};
        if (controlOnRelay) offer["upgradeControlRelay"] = "1";
        P2PSignalMessage hostHello = offer;
        hostHello.insert(
            {{"kind", "hello"}, {"nonce", kHostNonce}, {"sender", kHostNonce}, {"receiver", tabletNonce}});
        hostSignal.send(hostHello);
        EXPECT_TRUE(hostSignal.waitMessage("helloAck")) << tablet.describe();
        P2PSignalMessage ack = offer;
        ack.insert({{"kind", "helloAck"}, {"sender", kHostNonce}, {"receiver", tabletNonce}});
        hostSignal.send(ack);
        EXPECT_TRUE(tablet.waitLine("p2p media authenticated")) << tablet.describe();
        EXPECT_TRUE(hostMedia.waitReady());
        hostSignal.send(
            {{"kind", "select"}, {"path", "relay"}, {"sender", kHostNonce}, {"receiver", tabletNonce}});
        EXPECT_TRUE(tablet.waitReady()) << tablet.describe();
    }

    // A control message from the host with its envelope, as a record.
    UpgradeControlMap hostEnvelope(UpgradeControlMap message) const {
        message.insert({{"v", "1"}, {"role", "mac"}, {"sender", kHostNonce}, {"receiver", tabletNonce}});
        return message;
    }

    TestRelay relay;
    RelayInvitation invitation;
    RemoteProbe tablet;
    ScriptedSignal hostSignal;
    ClientProbe hostMedia;
    std::string tabletNonce;
    RelayUpgradeWire::SendSequence hostSent;
};

TEST_F(RelayUpgradeWiring, TheRelayCommitAnnouncesTheUpgradeAndHostLinkBytesTravelAsRecords) {
    RelayedTablet t(*certificates_, true);
    ASSERT_FALSE(t.tabletNonce.empty());
    EXPECT_EQ(t.tablet.paths(), std::vector<std::string>{"中继连接 · 已加密"});

    // The commit's announcement: control record 0 on the media relay, with
    // the signalling envelope.
    auto records = waitRecords(t.hostMedia, 1);
    ASSERT_GE(records.size(), 1u);
    EXPECT_EQ(records[0].kind, Kind::control);
    EXPECT_EQ(records[0].sequence, 0u);
    EXPECT_EQ(jsonMap(records[0]), (UpgradeControlMap{{"kind", "upgradeAvailability"},
                                                      {"enabled", "1"},
                                                      {"v", "1"},
                                                      {"role", "ipad"},
                                                      {"sender", t.tabletNonce},
                                                      {"receiver", kHostNonce}}));

    // Host link bytes both ways, as data records that continue the count.
    const Bytes fromHost = hostLinkFrame(R"({"type":"welcome"})");
    EXPECT_FALSE(t.hostMedia.send(
        controlRecord(t.hostEnvelope({{"kind", "upgradeAvailability"}, {"enabled", "1"}}), t.hostSent)));
    EXPECT_FALSE(t.hostMedia.send(dataRecord(fromHost, t.hostSent)));
    ASSERT_TRUE(t.tablet.waitReceived(fromHost.size())) << t.tablet.describe();
    EXPECT_EQ(t.tablet.received(), fromHost);
    const Bytes fromTablet = hostLinkFrame(R"({"type":"hello"})");
    EXPECT_FALSE(t.tablet.send(fromTablet));
    records = waitRecords(t.hostMedia, 2);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[1].kind, Kind::data);
    EXPECT_EQ(records[1].sequence, 1u);
    EXPECT_EQ(records[1].payload, fromTablet);
    EXPECT_EQ(t.tablet.closedCalls(), 0);
    // The signalling connection stays for the upgrade.
    EXPECT_TRUE(t.tablet.snapshot().signalReady);
}

TEST_F(RelayUpgradeWiring, AnOwnerWhoForbadeUpgradesIsHeardAtOnceAndAgainAtTheCommit) {
    RelayedTablet t(*certificates_, true, /*allowed=*/false);
    ASSERT_FALSE(t.tabletNonce.empty());
    auto records = waitRecords(t.hostMedia, 2);
    ASSERT_GE(records.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].kind, Kind::control);
        EXPECT_EQ(records[i].sequence, i);
        EXPECT_EQ(jsonMap(records[i])["kind"], "upgradeAvailability");
        EXPECT_EQ(jsonMap(records[i])["enabled"], "0");
    }
    // Allowed again: the host hears it.
    t.tablet.client->setRelayUpgradeAllowed(true);
    records = waitRecords(t.hostMedia, 3);
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(jsonMap(records[2])["kind"], "upgradeAvailability");
    EXPECT_EQ(jsonMap(records[2])["enabled"], "1");
    EXPECT_EQ(t.tablet.closedCalls(), 0);
}

struct EnvelopeCase {
    const char* name;
    bool controlOnRelay;
    std::function<UpgradeControlMap(const RelayedTablet&)> message;
};

void PrintTo(const EnvelopeCase& c, std::ostream* out) {
    *out << c.name;
}

class RelayUpgradeEnvelope : public RelayUpgradeWiring, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(RelayUpgradeEnvelope, AControlRecordThatBreaksTheEnvelopeClosesTheSession) {
    RelayedTablet t(*certificates_, GetParam().controlOnRelay);
    ASSERT_FALSE(t.tabletNonce.empty());
    EXPECT_FALSE(t.hostMedia.send(controlRecord(GetParam().message(t), t.hostSent)));
    ASSERT_TRUE(t.tablet.waitClosed()) << t.tablet.describe();
    EXPECT_EQ(t.tablet.closedError(), RelayClientError(RelayError::invalidFrame)) << t.tablet.describe();
}

const UpgradeControlMap kAvailable = {{"kind", "upgradeAvailability"}, {"enabled", "1"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayUpgradeEnvelope,
    ::testing::Values(EnvelopeCase{"OwnRole", true,
                                   [](const RelayedTablet& t) {
                                       auto m = t.hostEnvelope(kAvailable);
                                       m["role"] = "ipad";
                                       return m;
                                   }},
                      EnvelopeCase{"NoReceiver", true,
                                   [](const RelayedTablet& t) {
                                       auto m = t.hostEnvelope(kAvailable);
                                       m.erase("receiver");
                                       return m;
                                   }},
                      EnvelopeCase{"OtherSender", true,
                                   [](const RelayedTablet& t) {
                                       auto m = t.hostEnvelope(kAvailable);
                                       m["sender"] = encoding::base64(Bytes(32, 9));
                                       return m;
                                   }},
                      EnvelopeCase{"NotAnUpgradeKind", true,
                                   [](const RelayedTablet& t) {
                                       return t.hostEnvelope({{"kind", "select"}, {"path", "relay"}});
                                   }},
                      EnvelopeCase{"ControlNotOnTheRelay", false,
                                   [](const RelayedTablet& t) { return t.hostEnvelope(kAvailable); }}),
    [](const ::testing::TestParamInfo<EnvelopeCase>& info) { return std::string(info.param.name); });

// Host link bytes still travel both ways on the media relay, as data
// records; `fromHost` and `fromTablet` must differ from what went before.
void expectHostLinkBothWays(RelayedTablet& t, const std::string& fromHostText,
                            const std::string& fromTabletText) {
    const Bytes fromHost = hostLinkFrame(fromHostText);
    const std::size_t before = t.tablet.received().size();
    EXPECT_FALSE(t.hostMedia.send(dataRecord(fromHost, t.hostSent)));
    ASSERT_TRUE(t.tablet.waitReceived(before + fromHost.size())) << t.tablet.describe();
    const Bytes received = t.tablet.received();
    EXPECT_EQ(Bytes(received.begin() + static_cast<std::ptrdiff_t>(before), received.end()), fromHost);
    const Bytes fromTablet = hostLinkFrame(fromTabletText);
    EXPECT_FALSE(t.tablet.send(fromTablet));
    const auto until = std::chrono::steady_clock::now() + 30s;
    bool arrived = false;
    while (!arrived && std::chrono::steady_clock::now() < until) {
        for (const auto& record : recordsOf(t.hostMedia.received())) {
            arrived = arrived || (record.kind == Kind::data && record.payload == fromTablet);
        }
        if (!arrived) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(arrived) << t.tablet.describe();
}

const std::string kControlRetained = "p2p parent signal unavailable; upgrade control retained on relay";
const std::string kUpgradeGivenUp = "p2p upgrade signal unavailable; relay retained";

class RelayUpgradeSignalLoss : public RelayUpgradeWiring, public ::testing::WithParamInterface<bool> {};

// The relay ends the signalling room: with control on the relay the upgrade
// keeps its control and says so; with control over signalling it gives up.
// Either way the session and its bytes go on over the relay.
TEST_P(RelayUpgradeSignalLoss, TheSessionStaysOnTheRelay) {
    const bool controlOnRelay = GetParam();
    RelayedTablet t(*certificates_, controlOnRelay);
    ASSERT_FALSE(t.tabletNonce.empty());
    t.relay.endSignalRooms();
    ASSERT_TRUE(t.tablet.waitLine(controlOnRelay ? kControlRetained : kUpgradeGivenUp))
        << t.tablet.describe();
    t.tablet.drainQueue();
    EXPECT_FALSE(t.tablet.hasLine(controlOnRelay ? kUpgradeGivenUp : kControlRetained))
        << t.tablet.describe();
    EXPECT_FALSE(t.tablet.snapshot().signalReady);
    expectHostLinkBothWays(t, R"({"type":"welcome"})", R"({"type":"hello"})");
    EXPECT_EQ(t.tablet.closedCalls(), 0) << t.tablet.describe();
}

INSTANTIATE_TEST_SUITE_P(Control, RelayUpgradeSignalLoss, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OnTheRelay" : "OverSignalling");
                         });

// A control message whose signalling send fails ends only the upgrade, never
// the session. The send goes out between the end of the signalling stream
// and the client hearing of it: the relay client then answers it with an
// error.
TEST_F(RelayUpgradeWiring, AFailedSignallingSendEndsOnlyTheUpgrade) {
    RelayedTablet t(*certificates_, /*controlOnRelay=*/false);
    ASSERT_FALSE(t.tabletNonce.empty());
    // The commit's announcement went over signalling.
    ASSERT_TRUE(t.hostSignal.waitMessage("upgradeAvailability")) << t.tablet.describe();

    // The client's queue waits while the relay ends the signalling room, so
    // that the stream's end, which the relay client takes on this queue, is
    // queued before the permission change below, whose message then goes to
    // a connection that is ending; the client hears of the end after it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    t.tablet.queue().async([released] { released.wait(); });
    t.relay.endSignalRooms();
    const bool ended = t.relay.waitTranscript("close", "signal/ipad");
    // The end of stream reaches the relay client's reader (a thread of its
    // own) at once on the loopback; the wait only gives it the time to.
    if (ended) std::this_thread::sleep_for(1s);
    t.tablet.client->setRelayUpgradeAllowed(false);
    release.set_value();
    ASSERT_TRUE(ended) << t.relay.output();

    ASSERT_TRUE(t.tablet.waitLine(kUpgradeGivenUp)) << t.tablet.describe();
    t.tablet.drainQueue();
    EXPECT_EQ(t.tablet.closedCalls(), 0) << t.tablet.describe();
    EXPECT_FALSE(t.tablet.snapshot().signalReady);
    expectHostLinkBothWays(t, R"({"type":"welcome"})", R"({"type":"hello"})");
    EXPECT_EQ(t.tablet.closedCalls(), 0) << t.tablet.describe();
}

TEST(RelayUpgradeChildKey, BothEndsMeetInARoomOfEachAttempt) {
    ASSERT_TRUE(crypto::ready());
    const Bytes key(32, 1), mac(32, 2), ipad(32, 3), first(32, 4), second(32, 5);
    auto a = RelayUpgradeChildKey::derive(key, mac, ipad, first);
    auto again = RelayUpgradeChildKey::derive(key, mac, ipad, first);
    auto other = RelayUpgradeChildKey::derive(key, mac, ipad, second);
    auto swapped = RelayUpgradeChildKey::derive(key, ipad, mac, first);
    ASSERT_TRUE(a && again && other && swapped);
    EXPECT_EQ(Bytes(a->view().begin(), a->view().end()), Bytes(again->view().begin(), again->view().end()));
    EXPECT_NE(Bytes(a->view().begin(), a->view().end()), Bytes(other->view().begin(), other->view().end()));
    EXPECT_NE(Bytes(a->view().begin(), a->view().end()),
              Bytes(swapped->view().begin(), swapped->view().end()));

    // The hashed message: the 31-byte label, the mac's nonce, the ipad's
    // nonce and the attempt, keyed with the invitation's key.
    std::string message = "slate-p2p-relay-upgrade-room.v1";
    for (const Bytes* part : {&mac, &ipad, &first}) message.append(part->begin(), part->end());
    ASSERT_EQ(message.size(), 127u);
    Bytes expected(32);
    crypto_generichash(expected.data(), expected.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.data(),
                       key.size());
    EXPECT_EQ(Bytes(a->view().begin(), a->view().end()), expected);

    EXPECT_FALSE(RelayUpgradeChildKey::derive(key, mac, ipad, Bytes(31, 4)));
    EXPECT_FALSE(RelayUpgradeChildKey::derive(Bytes(16, 1), mac, ipad, first));
}

}  // namespace
}  // namespace slate::test
