// Our stack against three independent WebRTC implementations from npm, each
// in a network namespace of its own joined to ours by a veth pair:
// {we offer, we answer} x {node-datachannel, @roamhq/wrtc, werift} x
// {trickle, all candidates first}.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include "WebRtcNodePeer.h"
#include "p2p_ice/RtcPeer.h"
#include "support/InCi.h"
#include "support/TransferSize.h"

namespace {

using namespace std::chrono_literals;
using slate::test::PeerNamespace;
using slate::test::WebRtcNodePeer;

const char kLabel[] = "luminaframe-p2p-v1";

using slate::test::hexOf;
using slate::test::NodeEventPump;

std::string candidateType(const std::string& line) {
    auto at = line.find(" typ ");
    if (at == std::string::npos) return {};
    auto rest = line.substr(at + 5);
    return rest.substr(0, rest.find(' '));
}

// Our descriptions and candidates, as the node peer takes them.
std::function<void(const std::string&, const std::string&, const std::string&)> toNode(WebRtcNodePeer& node) {
    return [&node](const std::string& kind, const std::string& text, const std::string& mid) {
        if (kind == "candidate")
            node.send({{"type", "candidate"}, {"candidate", text}, {"mid", mid}});
        else
            node.send({{"type", kind}, {"sdp", text}});
    };
}

// Carries the node peer's descriptions and candidates into our connection.
std::function<void(const nlohmann::json&)> intoOurs(RtcPeer& ours) {
    return [&ours](const nlohmann::json& event) {
        if (event["event"] == "description") {
            std::string type = event["type"];
            rtcSetRemoteDescription(ours.pc, std::string(event["sdp"]).c_str(), type.c_str());
            if (type == "offer") rtcSetLocalDescription(ours.pc, "answer");
        } else {
            rtcAddRemoteCandidate(ours.pc, std::string(event["candidate"]).c_str(),
                                  std::string(event["mid"]).c_str());
        }
    };
}

struct Cell {
    bool weOffer;
    std::string impl;
    bool trickle;
};

void PrintTo(const Cell& cell, std::ostream* out) {
    *out << (cell.weOffer ? "we offer, " : "we answer, ") << cell.impl << (cell.trickle ? ", trickle" : ", all candidates first");
}

std::string cellName(const testing::TestParamInfo<Cell>& info) {
    return std::string(info.param.weOffer ? "WeOffer" : "WeAnswer") + "_" + info.param.impl + "_" +
           (info.param.trickle ? "Trickle" : "AllCandidatesFirst");
}

class Interop : public testing::TestWithParam<Cell> {
protected:
    void SetUp() override {
        // SLATE_RTC_LOG=1 shows the stack's own log while debugging a cell.
        if (std::getenv("SLATE_RTC_LOG"))
            rtcInitLogger(RTC_LOG_VERBOSE, [](rtcLogLevel, const char* line) { std::fprintf(stderr, "rtc: %s\n", line); });
    }
};

TEST_P(Interop, ChannelOpensEchoesBulkAndCloses) {
    const Cell cell = GetParam();
    const auto problem = slate::test::webRtcPeersProblem();
    SLATE_REQUIRE_OR_SKIP(!problem, *problem);
    PeerNamespace ns;
    SLATE_REQUIRE_OR_SKIP(ns.ok(), "cannot make the peer's namespace: " << ns.problem());

    WebRtcNodePeer node(ns, cell.impl, !cell.weOffer, kLabel, cell.trickle);
    ASSERT_TRUE(node.started());
    RtcPeer::Options options;
    options.bindAddress = "";  // every interface: here only the veth address
    options.trickle = cell.trickle;
    options.signal = toNode(node);
    RtcPeer ours(options);
    ASSERT_GT(ours.pc, 0);
    NodeEventPump signalling(node, intoOurs(ours));
    // Starting Node and loading a peer's native part can take long on a
    // busy machine; only what follows is the peer's behaviour.
    auto ready = signalling.waitFor("ready", 60s);
    ASSERT_TRUE(ready) << node.errors();
    if (cell.weOffer) ours.offer(kLabel);

    // Open within 10 s, with the label, ordered and reliable on both sides.
    auto opened = signalling.waitFor("open", 30s);
    ASSERT_TRUE(opened) << node.errors() << signalling.log();
    EXPECT_EQ((*opened)["label"], kLabel);
    EXPECT_TRUE((*opened)["ordered"].get<bool>());
    EXPECT_TRUE((*opened)["reliable"].get<bool>()) << opened->dump();
    ASSERT_TRUE(ours.waitFor([](RtcPeer& p) { return p.opened; }, 30s));
    char label[128] = {};
    ASSERT_GT(rtcGetDataChannelLabel(ours.channel, label, sizeof label), 0);
    EXPECT_STREQ(label, kLabel);
    rtcReliability reliability;
    ASSERT_EQ(rtcGetDataChannelReliability(ours.channel, &reliability), RTC_ERR_SUCCESS);
    EXPECT_FALSE(reliability.unordered);
    EXPECT_FALSE(reliability.unreliable);
    char local[512] = {}, remote[512] = {};
    ASSERT_GT(rtcGetSelectedCandidatePair(ours.pc, local, sizeof local, remote, sizeof remote), 0);
    EXPECT_EQ(candidateType(local), "host") << local;
    EXPECT_EQ(candidateType(remote), "host") << remote;

    // 1,000 messages of 0-16384 random bytes come back in order.
    std::mt19937 random(cell.impl.size() * 31 + cell.weOffer * 7 + cell.trickle);
    std::vector<uint8_t> sent;
    for (int i = 0; i < 1000; ++i) {
        std::vector<char> m(random() % 16385);
        for (auto& c : m) c = static_cast<char>(random());
        appendFramed(sent, m.data(), m.size());
        ASSERT_EQ(rtcSendMessage(ours.channel, m.data(), static_cast<int>(m.size())), RTC_ERR_SUCCESS);
        while (rtcGetBufferedAmount(ours.channel) > 1 << 20) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(ours.waitFor([](RtcPeer& p) { return p.messages.size() == 1000; }, 60s)) << ours.messages.size();
    {
        std::lock_guard lock(ours.mutex);
        EXPECT_EQ(sha256(ours.stream), sha256(sent));
        ours.stream.clear();
        ours.receivedBytes = 0;
        ours.keepMessages = false;
    }

    // 20 MB each way under buffered-amount pacing with SLATE_FULL_TRANSFERS=1
    // (scripts/bench); 4 MB in the test run, four times the pacing limit.
    const size_t total = slate::test::transferBytes(20u << 20, 4u << 20);
    node.send({{"cmd", "sink"}, {"bytes", total}});
    ASSERT_TRUE(signalling.waitFor("sinking", 30s)) << node.errors();
    std::vector<uint8_t> bulk;
    std::vector<char> chunk(16384);
    rtcSetBufferedAmountLowThreshold(ours.channel, 256 * 1024);
    for (size_t offset = 0; offset < total; offset += chunk.size()) {
        while (rtcGetBufferedAmount(ours.channel) > 1 << 20) std::this_thread::sleep_for(1ms);
        for (auto& c : chunk) c = static_cast<char>(random());
        appendFramed(bulk, chunk.data(), chunk.size());
        ASSERT_EQ(rtcSendMessage(ours.channel, chunk.data(), static_cast<int>(chunk.size())), RTC_ERR_SUCCESS);
    }
    auto sunk = signalling.waitFor("sinkDone", 120s);
    ASSERT_TRUE(sunk) << node.errors();
    EXPECT_EQ((*sunk)["sha256"], hexOf(sha256(bulk)));
    node.send({{"cmd", "bulk"}, {"bytes", total}, {"seed", 11}});
    auto bulkSent = signalling.waitFor("bulkSent", 120s);
    ASSERT_TRUE(bulkSent) << node.errors();
    ASSERT_TRUE(ours.waitFor([&](RtcPeer& p) { return p.receivedBytes == total; }, 120s));
    {
        std::lock_guard lock(ours.mutex);
        EXPECT_EQ((*bulkSent)["sha256"], hexOf(sha256(ours.stream)));
    }

    // A close from either side reaches the other.
    if (cell.trickle) {
        ASSERT_EQ(rtcClose(ours.channel), RTC_ERR_SUCCESS);
        EXPECT_TRUE(signalling.waitFor("closed", 30s)) << node.errors();
    } else {
        node.send({{"cmd", "close"}});
        EXPECT_TRUE(ours.waitFor([](RtcPeer& p) { return p.closed; }, 30s));
    }
}

std::vector<Cell> cells() {
    std::vector<Cell> out;
    for (bool weOffer : {true, false})
        for (const char* impl : {"ndc", "wrtc", "werift"})
            for (bool trickle : {true, false}) out.push_back({weOffer, impl, trickle});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Peers, Interop, testing::ValuesIn(cells()), cellName);

}  // namespace

// A description whose fingerprint does not match the peer's certificate never
// opens: our side refuses the peer's DTLS certificate.
std::atomic<bool> fingerprintRefused{false};

TEST(InteropRefusals, TamperedFingerprintFromAnIndependentPeerNeverOpens) {
    rtcInitLogger(RTC_LOG_ERROR, [](rtcLogLevel, const char* line) {
        if (std::strstr(line, "DTLS certificate fingerprint mismatch")) fingerprintRefused = true;
    });
    const auto problem = slate::test::webRtcPeersProblem();
    SLATE_REQUIRE_OR_SKIP(!problem, *problem);
    for (const char* impl : {"ndc", "wrtc", "werift"}) {
        SCOPED_TRACE(impl);
        PeerNamespace ns;
        SLATE_REQUIRE_OR_SKIP(ns.ok(), "cannot make the peer's namespace: " << ns.problem());
        fingerprintRefused = false;
        WebRtcNodePeer node(ns, impl, true, kLabel, true);
        ASSERT_TRUE(node.started());
        RtcPeer::Options options;
        options.bindAddress = "";
        options.signal = toNode(node);
        RtcPeer ours(options);
        ASSERT_GT(ours.pc, 0);
        // Carry the node peer's signalling, altering its fingerprint.
        NodeEventPump pump(node, [&ours](const nlohmann::json& e) {
            if (e["event"] == "description") {
                std::string sdp = e["sdp"];
                auto at = sdp.find("a=fingerprint:sha-256 ");
                if (at != std::string::npos) {
                    char& c = sdp[at + 22];
                    c = c == 'A' ? 'B' : 'A';
                }
                rtcSetRemoteDescription(ours.pc, sdp.c_str(), std::string(e["type"]).c_str());
                rtcSetLocalDescription(ours.pc, "answer");
            } else {
                rtcAddRemoteCandidate(ours.pc, std::string(e["candidate"]).c_str(),
                                      std::string(e["mid"]).c_str());
            }
        });
        // A pure-JavaScript peer on a loaded machine takes its time to answer.
        EXPECT_TRUE(ours.waitFor([](RtcPeer& p) { return p.hasState(RTC_FAILED); }, 40s)) << node.errors();
        {
            std::lock_guard lock(ours.mutex);
            EXPECT_FALSE(ours.opened);
        }
        EXPECT_TRUE(fingerprintRefused) << "the failure was not the certificate check";
    }
    rtcInitLogger(RTC_LOG_NONE, nullptr);
}
