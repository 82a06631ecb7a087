// The C interface's argument checks and its threading promises: refusals
// with their log texts, the adopted-socket entry, message buffering before a
// message callback exists, deletion from inside a callback, and what the
// logger may and may not see.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "RtcPeer.h"

namespace {

using namespace std::chrono_literals;

// The logger is process-wide; one capture serves every test here.
struct LogCapture {
    // Guards `lines`, because the library may call the logger from its own threads while the test
    // thread reads.
    std::mutex mutex;
    std::vector<std::string> lines;
};
LogCapture& logCapture() {
    static LogCapture c;
    return c;
}
// Has the logger callback's signature and only appends under the lock.
void captureLine(rtcLogLevel, const char* message) {
    std::lock_guard lock(logCapture().mutex);
    logCapture().lines.emplace_back(message);
}
// The buffer is cleared before the logger is installed, so each case or test sees only its own
// lines.
void startCapture() {
    {
        std::lock_guard lock(logCapture().mutex);
        logCapture().lines.clear();
    }
    rtcInitLogger(RTC_LOG_VERBOSE, captureLine);
}
// Returns a copy, so callers iterate without holding the lock while the library keeps logging.
std::vector<std::string> capturedLines() {
    std::lock_guard lock(logCapture().mutex);
    return logCapture().lines;
}
bool logged(const std::string& text) {
    for (const auto& l : capturedLines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Every field starts as zero, null or false. Each case then differs from this base in just the
// fields it sets.
rtcConfiguration zeroConfig() {
    rtcConfiguration c;
    std::memset(&c, 0, sizeof c);
    return c;
}

// CLOEXEC is always set and NONBLOCK only on request. IPv4 binds `address` with port 0, which the
// zeroed struct leaves, so the kernel picks a port. IPv6 ignores `address` and binds the loopback
// address.
int udpSocket(bool nonBlocking, const char* address, bool bound, int family = AF_INET, int type = SOCK_DGRAM) {
    int fd = socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (bound) {
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, address, &a.sin_addr);
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }
    return fd;
}

// Reads the port as IPv4. It is only called on sockets created as AF_INET.
uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(Api, UnsupportedOrInvalidConfigurationsAreRefused) {
    struct Case {
        const char* name;
        std::function<void(rtcConfiguration&)> change;
        int expected;
        // No case in this table sets a text, so the log check below is skipped for all of them.
        const char* text;  // logged at error level, when given
    };
    static const char* badUrl[] = {"http://example.invalid"};
    // A TURN URL followed by a STUN URL. Creation succeeds, and `1` in the table means "any
    // positive id" rather than the exact value.
    static const char* turnOnly[] = {"turn:192.0.2.1:3478", "stun:127.0.0.1:3478"};
    std::vector<Case> cases = {
        {"proxy", [](rtcConfiguration& c) { c.proxyServer = "http://127.0.0.1:1"; }, RTC_ERR_INVALID, nullptr},
        {"relay-only policy", [](rtcConfiguration& c) { c.iceTransportPolicy = RTC_TRANSPORT_POLICY_RELAY; },
         RTC_ERR_INVALID, nullptr},
        {"ICE over TCP", [](rtcConfiguration& c) { c.enableIceTcp = true; }, RTC_ERR_INVALID, nullptr},
        {"UDP mux", [](rtcConfiguration& c) { c.enableIceUdpMux = true; }, RTC_ERR_INVALID, nullptr},
        {"RSA certificate", [](rtcConfiguration& c) { c.certificateType = RTC_CERTIFICATE_RSA; }, RTC_ERR_INVALID,
         nullptr},
        {"bad server URL",
         [](rtcConfiguration& c) {
             c.iceServers = badUrl;
             c.iceServersCount = 1;
         },
         RTC_ERR_INVALID, nullptr},
        {"TURN parsed and ignored",
         [](rtcConfiguration& c) {
             c.iceServers = turnOnly;
             c.iceServersCount = 2;
         },
         1, nullptr},
    };
    for (const auto& c : cases) {
        startCapture();
        rtcConfiguration config = zeroConfig();
        c.change(config);
        int pc = rtcCreatePeerConnection(&config);
        // For success cases any positive id passes, and the connection is deleted so cases do not
        // pile up connections.
        if (c.expected > 0) {
            EXPECT_GT(pc, 0) << c.name;
            rtcDeletePeerConnection(pc);
        } else {
            EXPECT_EQ(pc, c.expected) << c.name;
        }
        if (c.text) {
            EXPECT_TRUE(logged(c.text)) << c.name;
        }
    }
    startCapture();
    // A null configuration is refused with its own log text.
    EXPECT_EQ(rtcCreatePeerConnection(nullptr), RTC_ERR_INVALID);
    EXPECT_TRUE(logged("Missing RTC configuration"));
    // The logger is switched off so that captureLine is not left installed after this test.
    rtcInitLogger(RTC_LOG_NONE, nullptr);
}

// The switch is taken at creation; without the dedicated "0.0.0.0"
// transport the step that starts ICE fails with the switch's text.
TEST(Api, RegularNatSwitchNeedsTheDedicatedTransportWhenIceStarts) {
    // Three cases: no bind address, loopback, and the wildcard that counts as the dedicated
    // transport.
    for (const char* bind : {static_cast<const char*>(nullptr), "127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(bind ? bind : "no bind address");
        startCapture();
        rtcConfiguration config = zeroConfig();
        config.bindAddress = bind;
        config.enableRegularNatPunch = true;
        // With auto negotiation off, the offer is only made by the explicit rtcSetLocalDescription
        // call below, where the refusal is checked.
        config.disableAutoNegotiation = true;
        const int pc = rtcCreatePeerConnection(&config);
        ASSERT_GT(pc, 0);
        ASSERT_GT(rtcCreateDataChannel(pc, "luminaframe-p2p-v1"), 0);
        const bool refused = bind == nullptr || std::string(bind) != "0.0.0.0";
        // Creation was asserted to succeed for all three, so any refusal can only come from
        // starting ICE here.
        EXPECT_EQ(rtcSetLocalDescription(pc, "offer") < 0, refused);
        EXPECT_EQ(logged("Regular NAT experiment requires dedicated IPv4 transport"), refused);
        rtcDeletePeerConnection(pc);
    }
    rtcInitLogger(RTC_LOG_NONE, nullptr);
}

TEST(Api, AdoptedSocketChecks) {
    struct Case {
        const char* name;
        std::function<int()> makeSocket;
        // The aggregates below fill this record in the order size, version, fd, reserved.
        rtcAdoptUdpSocketOptions options;
        const char* bindAddress;
        int expected;
        const char* text;
    };
    auto good = [] { return udpSocket(true, "127.0.0.1", true); };
    // Size 15, version 2 and a nonzero reserved field are each refused on their own, while the
    // last case shows a larger size of 32 accepted. The fd given in the table is replaced by a
    // fresh socket per case.
    std::vector<Case> cases = {
        {"size 15", good, {15, 1, 0, 0}, nullptr, RTC_ERR_INVALID, "Unsupported adopted UDP options"},
        {"version 2", good, {16, 2, 0, 0}, nullptr, RTC_ERR_INVALID, "Unsupported adopted UDP options"},
        {"reserved set", good, {16, 1, 0, 1}, nullptr, RTC_ERR_INVALID, "Unsupported adopted UDP options"},
        {"bound to 127.0.0.1 in the configuration", good, {16, 1, 0, 0}, "127.0.0.1", RTC_ERR_INVALID,
         "Adopted UDP requires dedicated IPv4 transport"},
        {"blocking", [] { return udpSocket(false, "127.0.0.1", true); }, {16, 1, 0, 0}, nullptr, RTC_ERR_INVALID,
         "Adopted UDP socket is not bound nonblocking IPv4"},
        {"unbound", [] { return udpSocket(true, "127.0.0.1", false); }, {16, 1, 0, 0}, nullptr, RTC_ERR_INVALID,
         "Adopted UDP socket is not bound nonblocking IPv4"},
        {"IPv6", [] { return udpSocket(true, "::1", true, AF_INET6); }, {16, 1, 0, 0}, nullptr, RTC_ERR_INVALID,
         "Adopted UDP socket is not bound nonblocking IPv4"},
        {"stream", [] { return udpSocket(true, "127.0.0.1", true, AF_INET, SOCK_STREAM); }, {16, 1, 0, 0}, nullptr,
         RTC_ERR_INVALID, "Adopted UDP socket is not bound nonblocking IPv4"},
        {"connected",
         [] {
             int fd = udpSocket(true, "127.0.0.1", true);
             sockaddr_in to{};
             to.sin_family = AF_INET;
             to.sin_port = htons(9);
             inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
             // Connecting to port 9 on loopback makes the socket connected. The library refuses
             // such a socket.
             connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
             return fd;
         },
         {16, 1, 0, 0}, nullptr, RTC_ERR_INVALID, "Adopted UDP socket must be unconnected"},
        {"a larger record from a newer caller", good, {32, 1, 0, 0}, "0.0.0.0", 1, nullptr},
    };
    for (auto& c : cases) {
        startCapture();
        int fd = c.makeSocket();
        rtcAdoptUdpSocketOptions options = c.options;
        // The table holds 0 here. The descriptor made for the case is put in only once it exists.
        options.fd = fd;
        rtcConfiguration config = zeroConfig();
        config.bindAddress = c.bindAddress;
        int pc = rtcCreatePeerConnectionWithUdpSocket(&config, &options);
        if (c.expected > 0) {
            EXPECT_GT(pc, 0) << c.name;
            if (pc > 0) rtcDeletePeerConnection(pc);
        } else {
            EXPECT_EQ(pc, c.expected) << c.name;
            EXPECT_TRUE(logged(c.text)) << c.name;
        }
        // The caller's descriptor is untouched either way.
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << c.name;
        close(fd);
    }
    startCapture();
    rtcConfiguration config = zeroConfig();
    // A null options pointer is refused without any log line, which the next check shows.
    EXPECT_EQ(rtcCreatePeerConnectionWithUdpSocket(&config, nullptr), RTC_ERR_INVALID);
    EXPECT_TRUE(capturedLines().empty());
    rtcInitLogger(RTC_LOG_NONE, nullptr);
}

TEST(Api, AdoptedSocketCarriesTheCandidatesAfterTheCallerClosesIt) {
    int fd = udpSocket(true, "127.0.0.1", true);
    // The port is read before the caller's close, because candidates are later matched against it.
    const uint16_t port = boundPort(fd);
    rtcAdoptUdpSocketOptions options{16, 1, fd, 0};
    rtcConfiguration config = zeroConfig();
    config.disableAutoNegotiation = true;
    int pc = rtcCreatePeerConnectionWithUdpSocket(&config, &options);
    ASSERT_GT(pc, 0);
    close(fd);  // the connection works on its own duplicate

    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> candidates;
    } seen;
    rtcSetUserPointer(pc, &seen);
    // The callback captures nothing, so its state arrives through the user pointer set just above.
    rtcSetLocalCandidateCallback(pc, [](int, const char* cand, const char*, void* p) {
        auto* s = static_cast<Seen*>(p);
        {
            std::lock_guard lock(s->mutex);
            s->candidates.emplace_back(cand);
        }
        s->changed.notify_all();
    });
    ASSERT_GT(rtcCreateDataChannel(pc, "luminaframe-p2p-v1"), 0);
    ASSERT_EQ(rtcSetLocalDescription(pc, "offer"), RTC_ERR_SUCCESS);
    {
        std::unique_lock lock(seen.mutex);
        // At least one candidate must arrive within 5 seconds. For port 40000, each one must
        // contain " 40000 typ ", the port field just before the type.
        ASSERT_TRUE(seen.changed.wait_for(lock, 5s, [&] { return !seen.candidates.empty(); }));
        for (const auto& c : seen.candidates)
            EXPECT_NE(c.find(" " + std::to_string(port) + " typ "), std::string::npos) << c;
    }
    rtcDeletePeerConnection(pc);
}

// Descriptors of this process open on the same socket as `fd`'s inode.
int descriptorsOfSocket(ino_t inode) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        if (stat(entry.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode) ++count;
    }
    return count;
}

TEST(Api, DeletingTheConnectionClosesEveryDuplicateOfTheAdoptedSocket) {
    int fd = udpSocket(true, "127.0.0.1", true);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    rtcAdoptUdpSocketOptions options{16, 1, fd, 0};
    rtcConfiguration config = zeroConfig();
    config.disableAutoNegotiation = true;
    int pc = rtcCreatePeerConnectionWithUdpSocket(&config, &options);
    ASSERT_GT(pc, 0);
    ASSERT_GT(rtcCreateDataChannel(pc, "luminaframe-p2p-v1"), 0);
    ASSERT_EQ(rtcSetLocalDescription(pc, "offer"), RTC_ERR_SUCCESS);
    // The caller's, the library's and the running agent's.
    EXPECT_GE(descriptorsOfSocket(st.st_ino), 3);
    close(fd);
    rtcDeletePeerConnection(pc);
    // Zero after the caller's close and the delete: no duplicate is left behind by the library or
    // the agent.
    EXPECT_EQ(descriptorsOfSocket(st.st_ino), 0);
}

TEST(Api, MessagesBeforeTheMessageCallbackAreKeptInOrder) {
    RtcPeer offerer({});
    RtcPeer answerer({});
    offerer.connectTo(answerer);
    // The answerer takes its channel but sets no callbacks yet.
    static std::atomic<int> lateChannel{0};
    lateChannel = 0;
    rtcSetDataChannelCallback(answerer.pc, [](int, int dc, void*) { lateChannel = dc; });
    offerer.offer("luminaframe-p2p-v1");
    ASSERT_TRUE(offerer.waitFor([](RtcPeer& p) { return p.opened; }));
    for (int i = 0; i < 5; ++i) {
        std::string m = "m" + std::to_string(i);
        ASSERT_EQ(rtcSendMessage(offerer.channel, m.data(), static_cast<int>(m.size())), RTC_ERR_SUCCESS);
    }
    // Polls for at most 100 × 10 ms, one second, until the answerer's channel id appears.
    for (int i = 0; i < 100 && lateChannel == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(lateChannel.load(), 0);
    std::this_thread::sleep_for(300ms);  // the messages arrive with nobody listening
    answerer.attach(lateChannel);
    ASSERT_TRUE(answerer.waitFor([](RtcPeer& p) { return p.messages.size() == 5; }));
    std::lock_guard lock(answerer.mutex);
    // The five messages must come out as m0 to m4, in the order they were sent.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(std::string(answerer.messages[i].begin(), answerer.messages[i].end()), "m" + std::to_string(i));
}

TEST(Api, DeletingFromInsideACallbackEndsItsCallbacks) {
    RtcPeer offerer({});
    RtcPeer answerer({});
    offerer.connectTo(answerer);
    // Atomics, because the state callback writes them on a library thread while the test thread
    // reads.
    struct Probe {
        std::atomic<int> pc{0};
        std::atomic<bool> deleted{false};
        std::atomic<int> afterDelete{0};
    };
    // The callback takes no state, so the probe is a static; each run of the
    // test starts it afresh.
    static Probe probe;
    probe.pc = offerer.pc;
    probe.deleted = false;
    probe.afterDelete = 0;
    rtcSetStateChangeCallback(offerer.pc, [](int pc, rtcState state, void*) {
        // The count is taken before the delete branch. The callback that does the deleting is
        // therefore not counted, only later ones.
        if (probe.deleted) ++probe.afterDelete;
        // Deletes only on the first connected state. The `deleted` flag keeps a second connected
        // callback from deleting again.
        if (state == RTC_CONNECTED && !probe.deleted) {
            EXPECT_EQ(rtcDeletePeerConnection(pc), RTC_ERR_SUCCESS);
            probe.deleted = true;
        }
    });
    offerer.offer("luminaframe-p2p-v1");
    for (int i = 0; i < 500 && !probe.deleted; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(probe.deleted);
    // The RtcPeer no longer holds the id of the connection deleted inside the callback.
    offerer.pc = 0;  // already gone
    // The far side learns of the end at once; nothing more reaches the
    // deleted one.
    EXPECT_TRUE(answerer.waitFor([](RtcPeer& p) { return p.closed && p.hasState(RTC_CLOSED); }, 5s));
    EXPECT_EQ(probe.afterDelete, 0);
    // The deleted id is no longer valid for any call.
    EXPECT_EQ(rtcSetLocalDescription(probe.pc, "offer"), RTC_ERR_INVALID);
}

// A program may end with connections it never deleted. They are closed on
// the I/O thread, which is still ticking them, never by the exiting thread
// (under ThreadSanitizer such a close is reported and the child's exit
// status is not 0).
TEST(ApiDeathTest, ExitingWithOpenConnectionsClosesThemOnTheLoop) {
    // The threadsafe style runs the child as a fresh run of the test binary instead of a fork of
    // this multi-threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Kept by static pointers, never destroyed: the connections stay
            // open until the process ends.
            static RtcPeer* offerer = new RtcPeer({});
            static RtcPeer* answerer = new RtcPeer({});
            offerer->connectTo(*answerer);
            offerer->offer("luminaframe-p2p-v1");
            if (!answerer->waitFor([](RtcPeer& p) { return p.opened; })) std::_Exit(3);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Api, AgentLinesReachTheLoggerWithoutSecrets) {
    startCapture();
    std::string passwords;
    RtcPeer::Options keep;
    // Used only to observe: it records each description's ice-pwd and returns the SDP unchanged.
    keep.rewriteSdp = [&passwords](std::string sdp) {
        auto at = sdp.find("a=ice-pwd:");
        // 10 is the length of "a=ice-pwd:", and the value ends at '\r'. For "a=ice-pwd:abc\r\n" it
        // appends "abc\n".
        passwords += sdp.substr(at + 10, sdp.find('\r', at) - at - 10) + "\n";
        return sdp;
    };
    {
        RtcPeer offerer(keep);
        RtcPeer answerer(keep);
        offerer.connectTo(answerer);
        offerer.offer("luminaframe-p2p-v1");
        ASSERT_TRUE(answerer.waitFor([](RtcPeer& p) { return p.opened; }));
    }
    rtcInitLogger(RTC_LOG_NONE, nullptr);
    // These agent lines show that the STUN traffic really reached the logger, so the password
    // check below is not trivially passing on an empty log.
    for (const char* text : {"juice: Sending STUN Binding request", "juice: Received STUN Binding request",
                             "juice: Sending STUN Binding response",
                             "juice: Received STUN Binding success response from peer"})
        EXPECT_TRUE(logged(text)) << text;
    ASSERT_FALSE(passwords.empty());
    // Splits the newline-separated passwords. Each one must be absent from every captured line.
    for (size_t at = 0, end; (end = passwords.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string pwd = passwords.substr(at, end - at);
        for (const auto& line : capturedLines()) EXPECT_EQ(line.find(pwd), std::string::npos) << line;
    }
}

// What a stock host signals besides IPv4 UDP candidates (IPv6, TCP, relayed,
// ".local" names, component 2), in its description, trickled before the
// description arrived and trickled after: each is accepted and dropped with
// one log line, an end-of-candidates line is accepted, the connection opens
// on the IPv4 candidates, and only lines that are not well formed are
// refused.
TEST(Api, CandidatesTheAgentCannotUseAreAcceptedAndDropped) {
    const std::vector<std::string> unusable = {
        "candidate:3 1 UDP 2122262783 fd00::5 40000 typ host generation 0",
        "candidate:4 1 TCP 1518280447 127.0.0.1 40001 typ host tcptype passive",
        "candidate:5 1 TCP 1518214911 127.0.0.1 9 typ host tcptype active",
        "candidate:6 1 UDP 41885439 127.0.0.1 40002 typ relay raddr 127.0.0.1 rport 40003",
        "candidate:7 1 UDP 2122260223 0b1f7e6c-2d3a-4c5e-9f80-1a2b3c4d5e6f.local 40004 typ host",
        "candidate:8 2 UDP 2122260222 127.0.0.1 40005 typ host",
    };
    // One line with no port, one with no "typ" keyword, and one that is not a candidate at all.
    const std::vector<std::string> malformed = {"candidate:9 1 UDP 2122260223 127.0.0.1 typ host",
                                                "candidate:10 1 UDP 2122260223 127.0.0.1 40006 host",
                                                "garbage"};
    startCapture();
    RtcPeer::Options withExtras;
    withExtras.rewriteSdp = [&unusable](std::string sdp) {
        for (const auto& line : unusable) sdp += "a=" + line + "\r\n";
        // end-of-candidates is appended after all the extra candidate lines.
        return sdp + "a=end-of-candidates\r\n";
    };
    {
        RtcPeer offerer(withExtras);
        RtcPeer answerer({});
        // Before the description: held, and dropped once it is applied.
        for (const auto& line : unusable)
            EXPECT_EQ(rtcAddRemoteCandidate(answerer.pc, line.c_str(), "0"), 0) << line;
        for (const auto& line : malformed)
            EXPECT_LT(rtcAddRemoteCandidate(answerer.pc, line.c_str(), "0"), 0) << line;
        offerer.connectTo(answerer);
        offerer.offer("luminaframe-p2p-v1");
        ASSERT_TRUE(answerer.waitFor([](RtcPeer& p) { return p.opened; }));
        ASSERT_TRUE(offerer.waitFor([](RtcPeer& p) { return p.opened; }));
        // After it, with the connection up.
        for (const auto& line : unusable)
            EXPECT_EQ(rtcAddRemoteCandidate(answerer.pc, line.c_str(), "0"), 0) << line;
        // The end-of-candidates line, given with its "a=" prefix, is accepted once the connection
        // is up.
        EXPECT_EQ(rtcAddRemoteCandidate(answerer.pc, "a=end-of-candidates", "0"), 0);
        for (const auto& line : malformed)
            EXPECT_LT(rtcAddRemoteCandidate(answerer.pc, line.c_str(), "0"), 0) << line;
        EXPECT_FALSE(answerer.hasState(RTC_FAILED));
        EXPECT_FALSE(answerer.hasState(RTC_DISCONNECTED));
    }
    rtcInitLogger(RTC_LOG_NONE, nullptr);
    // With six unusable lines, 18 "Ignoring" lines are expected: six held before the description,
    // six in it and six trickled afterwards.
    size_t ignored = 0;
    for (const auto& line : capturedLines())
        ignored += line.starts_with("juice: Ignoring remote candidate: ");
    // Once each: held, in the description and trickled late.
    EXPECT_EQ(ignored, 3 * unusable.size());
}
