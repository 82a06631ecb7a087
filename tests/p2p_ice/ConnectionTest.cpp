// Two of our own connections over real UDP on 127.0.0.1, through the C
// interface: offer/answer, ICE, DTLS, SCTP and one data channel.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "RtcPeer.h"

namespace {

using namespace std::chrono_literals;

// Both the offer and the answerer's label check use this label.
const char kLabel[] = "luminaframe-p2p-v1";

struct Pair {
    // Signalling is wired in the constructor, so each test only has to make the offer.
    explicit Pair(RtcPeer::Options offerOptions = {}, RtcPeer::Options answerOptions = {})
        : offerer(std::move(offerOptions)), answerer(std::move(answerOptions)) {
        offerer.connectTo(answerer);
    }
    // Fails if either side does not see its channel open within waitFor's timeout.
    bool open() {
        offerer.offer(kLabel);
        return offerer.waitFor([](RtcPeer& p) { return p.opened; }) &&
               answerer.waitFor([](RtcPeer& p) { return p.opened; });
    }
    RtcPeer offerer;
    RtcPeer answerer;
};

std::string candidateType(const std::string& line) {
    auto at = line.find(" typ ");
    if (at == std::string::npos) return {};
    auto rest = line.substr(at + 5);
    return rest.substr(0, rest.find(' '));
}

}  // namespace

TEST(Connection, ChannelOpensAndEchoesRandomMessagesInOrder) {
    // Runs the same exchange with trickled candidates and with all candidates sent up front.
    for (bool trickle : {true, false}) {
        SCOPED_TRACE(trickle ? "trickle" : "all candidates first");
        RtcPeer::Options o;
        o.trickle = trickle;
        Pair pair(o, o);
        // With echo on, the answerer sends every message back, so the offerer's received stream
        // can be checked against what it sent.
        pair.answerer.echo = true;
        ASSERT_TRUE(pair.open());

        // The answerer's channel carries the offerer's label and reliability.
        char label[128] = {};
        ASSERT_GT(rtcGetDataChannelLabel(pair.answerer.channel, label, sizeof label), 0);
        EXPECT_STREQ(label, kLabel);
        rtcReliability reliability;
        ASSERT_EQ(rtcGetDataChannelReliability(pair.answerer.channel, &reliability), RTC_ERR_SUCCESS);
        EXPECT_FALSE(reliability.unordered);
        EXPECT_FALSE(reliability.unreliable);

        char local[256] = {}, remote[256] = {};
        ASSERT_GT(rtcGetSelectedCandidatePair(pair.offerer.pc, local, sizeof local, remote, sizeof remote), 0);
        EXPECT_EQ(candidateType(local), "host") << local;
        EXPECT_EQ(candidateType(remote), "host") << remote;
        EXPECT_TRUE(pair.offerer.hasState(RTC_CONNECTED));

        // Fixed seeds, different per pass, make every failure repeatable.
        std::mt19937 random(trickle ? 1 : 2);
        std::vector<uint8_t> sent;
        const int count = 1000;
        for (int i = 0; i < count; ++i) {
            // Sizes run from 0 to 16384 inclusive, and 16384 is the largest size the limit test
            // accepts.
            std::vector<char> m(random() % 16385);
            for (auto& c : m) c = static_cast<char>(random());
            // The expected stream is built with the same helper that produces the offerer's
            // received stream, which is compared with it below.
            appendFramed(sent, m.data(), m.size());
            ASSERT_EQ(rtcSendMessage(pair.offerer.channel, m.data(), static_cast<int>(m.size())), RTC_ERR_SUCCESS);
            // Keep the send buffer bounded as a real sender would.
            while (rtcGetBufferedAmount(pair.offerer.channel) > 1 << 20) std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(pair.offerer.waitFor([&](RtcPeer& p) { return p.messages.size() == count; }, 30s))
            << pair.offerer.messages.size();
        std::lock_guard lock(pair.offerer.mutex);
        // One hash comparison covers the bytes and order of all 1000 echoed messages.
        EXPECT_EQ(sha256(pair.offerer.stream), sha256(sent));
    }
}

TEST(Connection, CloseFromEitherSideReachesTheOther) {
    for (bool offererCloses : {true, false}) {
        SCOPED_TRACE(offererCloses ? "offerer closes" : "answerer closes");
        Pair pair;
        ASSERT_TRUE(pair.open());
        RtcPeer& closer = offererCloses ? pair.offerer : pair.answerer;
        RtcPeer& other = offererCloses ? pair.answerer : pair.offerer;
        ASSERT_EQ(rtcClose(closer.channel), RTC_ERR_SUCCESS);
        EXPECT_TRUE(other.waitFor([](RtcPeer& p) { return p.closed; }, 5s));
        EXPECT_FALSE(rtcIsOpen(other.channel));
        // Once the channel is closed, sending fails with RTC_ERR_FAILURE rather than
        // RTC_ERR_INVALID.
        EXPECT_EQ(rtcSendMessage(other.channel, "x", 1), RTC_ERR_FAILURE);
    }
}

TEST(Connection, EmptyAndTextMessagesKeepTheirForm) {
    Pair pair;
    pair.answerer.echo = true;
    ASSERT_TRUE(pair.open());
    ASSERT_EQ(rtcSendMessage(pair.offerer.channel, "", 0), RTC_ERR_SUCCESS);
    // A length of -1 sends a NUL-terminated string. It must come back as the five characters of
    // "hello".
    ASSERT_EQ(rtcSendMessage(pair.offerer.channel, "hello", -1), RTC_ERR_SUCCESS);
    ASSERT_TRUE(pair.offerer.waitFor([](RtcPeer& p) { return p.messages.size() == 2; }));
    std::lock_guard lock(pair.offerer.mutex);
    // The empty message arrives as an empty message and is not dropped.
    EXPECT_TRUE(pair.offerer.messages[0].empty());
    EXPECT_EQ(std::string(pair.offerer.messages[1].begin(), pair.offerer.messages[1].end()), "hello");
}

TEST(Connection, MessagesAboveThePeersLimitAreRefused) {
    Pair pair;
    ASSERT_TRUE(pair.open());
    std::vector<char> big(16385, 'x');
    // 16385 bytes are refused as invalid while 16384 are accepted, so the limit is 16384 bytes.
    EXPECT_EQ(rtcSendMessage(pair.offerer.channel, big.data(), static_cast<int>(big.size())), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSendMessage(pair.offerer.channel, big.data(), 16384), RTC_ERR_SUCCESS);
}

TEST(Connection, BulkTransferPacedByBufferedAmount) {
    Pair pair;
    ASSERT_TRUE(pair.open());
    pair.answerer.keepMessages = false;
    // 20 MiB in 16 KiB chunks is 1280 messages.
    const size_t total = 20u << 20;
    const int threshold = 256 * 1024;
    ASSERT_EQ(rtcSetBufferedAmountLowThreshold(pair.offerer.channel, threshold), RTC_ERR_SUCCESS);
    std::vector<uint8_t> sent;
    std::vector<char> chunk(16384);
    std::mt19937 random(7);
    size_t offset = 0;
    while (offset < total) {
        // Above 4 × 256 KiB, that is 1 MiB buffered, the sender waits for one more low-threshold
        // event than it had seen, then checks again instead of sending.
        if (rtcGetBufferedAmount(pair.offerer.channel) > 4 * threshold) {
            int before = 0;
            {
                std::lock_guard lock(pair.offerer.mutex);
                before = pair.offerer.lowEvents;
            }
            ASSERT_TRUE(pair.offerer.waitFor([&](RtcPeer& p) { return p.lowEvents > before; }, 10s));
            continue;
        }
        for (auto& c : chunk) c = static_cast<char>(random());
        appendFramed(sent, chunk.data(), chunk.size());
        ASSERT_EQ(rtcSendMessage(pair.offerer.channel, chunk.data(), static_cast<int>(chunk.size())), RTC_ERR_SUCCESS);
        offset += chunk.size();
    }
    // Only the byte count is waited on here, because keepMessages is off.
    ASSERT_TRUE(pair.answerer.waitFor([&](RtcPeer& p) { return p.receivedBytes == total; }, 60s));
    std::lock_guard lock(pair.answerer.mutex);
    EXPECT_EQ(sha256(pair.answerer.stream), sha256(sent));
}

TEST(Refusals, TamperedFingerprintNeverOpens) {
    RtcPeer::Options tamper;
    tamper.rewriteSdp = [](std::string sdp) {
        auto at = sdp.find("a=fingerprint:sha-256 ");
        // 22 is the length of "a=fingerprint:sha-256 ", so this is the first character of the
        // hash. Swapping A and B always changes it.
        char& c = sdp[at + 22];
        c = c == 'A' ? 'B' : 'A';
        return sdp;
    };
    for (bool tamperOffer : {true, false}) {
        SCOPED_TRACE(tamperOffer ? "offer tampered" : "answer tampered");
        Pair pair(tamperOffer ? tamper : RtcPeer::Options{}, tamperOffer ? RtcPeer::Options{} : tamper);
        pair.offerer.offer(kLabel);
        // ICE connects, DTLS refuses the certificate, nothing opens.
        EXPECT_TRUE(pair.offerer.waitFor([](RtcPeer& p) { return p.hasState(RTC_FAILED); }, 10s));
        EXPECT_TRUE(pair.answerer.waitFor([](RtcPeer& p) { return p.hasState(RTC_FAILED); }, 10s));
        EXPECT_FALSE(pair.offerer.opened);
        EXPECT_FALSE(pair.answerer.opened);
    }
}

TEST(Refusals, WrongIcePasswordNeverConnects) {
    RtcPeer::Options wrong;
    wrong.rewriteSdp = [](std::string sdp) {
        auto at = sdp.find("a=ice-pwd:");
        // 10 skips "a=ice-pwd:", so this is the password's first character. Swapping a and b
        // always changes it.
        char& c = sdp[at + 10];
        c = c == 'a' ? 'b' : 'a';
        return sdp;
    };
    for (bool inOffer : {true, false}) {
        SCOPED_TRACE(inOffer ? "answerer holds a wrong password" : "offerer holds a wrong password");
        Pair pair(inOffer ? wrong : RtcPeer::Options{}, inOffer ? RtcPeer::Options{} : wrong);
        pair.offerer.offer(kLabel);
        // The side with the wrong password never gets an authenticated
        // answer, so it never connects and no channel opens on either side.
        RtcPeer& misled = inOffer ? pair.answerer : pair.offerer;
        // EXPECT_FALSE on waitFor requires the condition to stay false for the whole 4 seconds.
        EXPECT_FALSE(misled.waitFor(
            [](RtcPeer& p) { return p.hasIceState(RTC_ICE_CONNECTED) || p.hasIceState(RTC_ICE_COMPLETED); }, 4s));
        // Both peers' mutexes are held while their `opened` flags are read.
        std::lock_guard a(pair.offerer.mutex);
        std::lock_guard b(pair.answerer.mutex);
        EXPECT_FALSE(pair.offerer.opened);
        EXPECT_FALSE(pair.answerer.opened);
    }
}

TEST(Refusals, GarbageOnTheSocketChangesNothing) {
    Pair pair;
    pair.answerer.echo = true;
    ASSERT_TRUE(pair.open());
    std::string line;
    {
        std::lock_guard lock(pair.answerer.mutex);
        // The answerer's first local candidate. at() throws if there is none.
        line = pair.answerer.localCandidates.at(0);
    }
    // "candidate:1 1 UDP <priority> 127.0.0.1 <port> typ host"
    std::vector<std::string> parts;
    for (size_t i = 0, j; i < line.size(); i = j + 1) {
        j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        parts.push_back(line.substr(i, j - i));
    }
    ASSERT_GE(parts.size(), 6u);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // parts[5] is the port, the sixth field of the format shown above.
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(parts[5])));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    std::mt19937 random(3);
    std::vector<std::vector<uint8_t>> garbage;
    // 200 datagrams of 0 to 1499 bytes. By i % 3, they start with a zero byte, start with 23, or
    // stay random.
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> g(random() % 1500);
        for (auto& b : g) b = static_cast<uint8_t>(random());
        if (!g.empty() && i % 3 == 0) g[0] = 0x00;   // looks like STUN
        if (!g.empty() && i % 3 == 1) g[0] = 23;     // looks like a DTLS record
        if (g.size() >= 8 && i % 3 == 0) {
            g[4] = 0x21, g[5] = 0x12, g[6] = 0xa4, g[7] = 0x42;
        }
        garbage.push_back(g);
    }
    for (auto& g : garbage) sendto(fd, g.data(), g.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    // After the garbage, 20 pings must still be echoed and the channel must still be open.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(rtcSendMessage(pair.offerer.channel, "ping", 4), RTC_ERR_SUCCESS);
    EXPECT_TRUE(pair.offerer.waitFor([](RtcPeer& p) { return p.messages.size() == 20; }));
    EXPECT_TRUE(rtcIsOpen(pair.offerer.channel));
}
