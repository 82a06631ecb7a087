// The sample host against a small in-test receiver that speaks the LAN
// handshake and the host link with the receiver's own pieces: the pairing
// code reader, the pairing store, the handshake attempt, and the streams
// framing. The sample host shares none of that code, so a disagreement about
// the protocol shows up here.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pairing/RelayInvitation.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Uuid.h"
#include "receiver/LANPairingAttempt.h"
#include "receiver/LANPairingQR.h"
#include "receiver/LANPairingStore.h"
#include "receiver/LANPairingWire.h"
#include "streams/HandshakeFrame.h"
#include "streams/HelloMessage.h"
#include "streams/HostLinkFrame.h"
#include "streams/HostLinkFrameCutter.h"
#include "support/FileAndTime.h"
#include "support/TempDir.h"

// Declared here so that posix_spawn can hand the test's own environment to the sample host child.
extern char** environ;

namespace slate {
namespace {

using test::readJSONFile;

using namespace std::chrono_literals;
using Json = nlohmann::json;

// SLATE_BINARY_DIR is supplied at build time, so every test runs the samplehost that was built
// alongside it.
const std::string kSampleHost = std::string(SLATE_BINARY_DIR) + "/bin/samplehost";
// Bounds every wait for incoming data and every accept. If the host never writes, the test gets an
// empty read after 20 s instead of hanging.
constexpr auto kIoTimeout = 20s;

// Milliseconds since the Unix epoch from the system clock. Pairing codes are parsed, enrolled and
// checked for expiry against this same scale.
std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads until end of stream and retries a read interrupted by a signal. Any other error stops the
// loop and keeps what was read so far. The loop only ends once every write end of the pipe is
// closed, which for these pipes means the child has exited.
std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// The sample host as a child process, its stdout and stderr on pipes.
class SampleHostRun {
public:
    // Starts the host right away with its stdout and stderr on two pipes. Nothing is read until
    // finish(), so the child runs alongside the test.
    explicit SampleHostRun(const std::vector<std::string>& args) {
        int out[2], err[2];
        // O_CLOEXEC keeps all four pipe ends out of the child except the two duplicated onto
        // stdout and stderr, because dup2 leaves the new descriptor without the flag.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // argv[0] is the program path itself, followed by the caller's options in order.
        std::vector<std::string> all = {kSampleHost};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // data() gives a writable char*. The strings in `all` outlive posix_spawn, so the pointers
        // stay valid.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, kSampleHost.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        // The parent keeps only the read ends. The write ends were closed just above, so readAll
        // sees end of stream once the child is gone.
        out_ = out[0];
        err_ = err[0];
    }

    // Waits for the child (each of its own waits is bounded) and collects its output.
    void finish() {
        // Runs once. Every accessor and the destructor call it: the first call waits for the
        // child, and later calls return the saved output and exit code.
        if (finished_) return;
        finished_ = true;
        // All of stdout is read before stderr is touched.
        stdout_ = readAll(out_);
        stderr_ = readAll(err_);
        ::close(out_);
        ::close(err_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // A child killed by a signal is reported as 128 plus the signal number, so SIGKILL (9)
        // reads as 137. A normal exit gives its own status.
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Reaps the child even when a test never asks for its output, which can block until the host's
    // own run time ends.
    ~SampleHostRun() { finish(); }

    int exitCode() {
        finish();
        return exitCode_;
    }
    const std::string& out() {
        finish();
        return stdout_;
    }
    const std::string& err() {
        finish();
        return stderr_;
    }
    // Exposed so a test can signal the running host directly.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool finished_ = false;
    int exitCode_ = -1;
    std::string stdout_, stderr_;
};

// One accepted connection with deadline-bound exact reads.
class Peer {
public:
    // Owns the descriptor from accept and closes it on destruction.
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer() { close(); }
    // Resetting to -1 makes a second close, and the destructor, do nothing. Tests call close() to
    // end the link from the receiver's side.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Up to `max` bytes; empty on end of stream or timeout.
    Bytes readSome(std::size_t max) {
        // A timeout or a poll error returns empty, exactly like end of stream, so callers cannot
        // tell the two apart.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kIoTimeout).count())) <= 0) return {};
        Bytes out(max);
        const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        // A recv error (negative) and a closed stream (zero) both shrink the buffer to empty.
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
    // Keeps reading until `count` bytes have arrived, even when they come in pieces: a 4-byte
    // header arriving as 1 then 3 bytes takes two reads. If the stream ends short it returns
    // nullopt and drops the partial bytes.
    std::optional<Bytes> readExact(std::size_t count) {
        Bytes out;
        while (out.size() < count) {
            Bytes chunk = readSome(count - out.size());
            if (chunk.empty()) return std::nullopt;
            out.insert(out.end(), chunk.begin(), chunk.end());
        }
        return out;
    }
    void write(ByteView bytes) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A short
        // send fails the assertion.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // One handshake frame, read the way the receiver reads it, as a strict object.
    std::optional<Json> readHandshakeObject() {
        // The reader first asks for the header's size and, once the header is taken, for the
        // body's size, so two exact reads fetch one frame.
        streams::HandshakeFrameReader reader;
        auto header = readExact(reader.expected());
        if (!header || !reader.take(*header)) return std::nullopt;
        auto body = readExact(reader.expected());
        if (!body) return std::nullopt;
        auto taken = reader.take(*body);
        // The body's take result has two optional layers, and both must hold a value before the
        // frame counts as read.
        if (!taken || !taken->has_value()) return std::nullopt;
        // The same size limit and strict object parsing the receiver applies. A frame the receiver
        // would reject returns nullopt here.
        auto object = LANPairingWire::object(**taken, LANPairingWire::kMessageLimit);
        if (!object) return std::nullopt;
        return *object;
    }
    void sendHandshake(const Json& object) {
        // Framing can fail. The ASSERT works here because this method returns void.
        auto frame = streams::frameHandshakeJSON(object);
        ASSERT_TRUE(frame);
        write(*frame);
    }
    void sendControl(const Json& object) {
        // A control message is the JSON text, compact, wrapped as one host link payload.
        auto frame = streams::frameHostLinkPayload(viewOf(object.dump()));
        ASSERT_TRUE(frame);
        write(*frame);
    }

    // Host link control messages, cut with the receiver's frame cutter.
    class Collector : public streams::HostLinkPayloadSink {
    public:
        // Parsing without exceptions stores a discarded value for a payload that is not JSON, so
        // one bad payload does not abort the test.
        void handlePayload(Bytes payload) override {
            messages.push_back(Json::parse(payload, nullptr, false));
        }
        std::vector<Json> messages;
    };

    // The next control message from the host, or a null value at the end.
    Json nextControl() {
        // One read of up to 64 KiB can hold several messages or part of one. The cutter queues
        // whole ones in arrival order, and reading continues until at least one is queued.
        while (collector_.messages.empty()) {
            Bytes bytes = readSome(65536);
            if (bytes.empty()) return Json();
            // Bytes the cutter refuses end the stream, just like a closed connection.
            if (!cutter_.consume(bytes, collector_)) return Json();
        }
        // The oldest queued message is returned first, so order is kept across reads.
        Json message = collector_.messages.front();
        collector_.messages.erase(collector_.messages.begin());
        return message;
    }
    // Skips keep-alive pings (answering none) until a message of `type`.
    Json nextOfType(const std::string& type) {
        // Drops every message of another type, not only pings, and never answers any of them.
        // Returns null if the stream ends before a match.
        for (Json m = nextControl(); !m.is_null(); m = nextControl()) {
            if (m.value("type", "") == type) return m;
        }
        return Json();
    }

private:
    int fd_;
    streams::HostLinkFrameCutter cutter_;
    Collector collector_;
};

// A listener on 127.0.0.1 and the receiver's pairing store, kept in memory.
class FakeReceiver {
public:
    // The store loads nothing and reports every save as successful. It therefore starts empty and
    // keeps enrolments only in memory for this receiver's lifetime.
    FakeReceiver()
        : store_([] { return std::optional<Bytes>(); }, [](ByteView) { return Status<LANPairingError>(); },
                 Clock::system()) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Bound to loopback with port 0, so the kernel picks a free port, which is read back with
        // getsockname below.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // A backlog of 4 is enough: each test accepts at most one host connection per receiver.
        EXPECT_EQ(::listen(listener_, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~FakeReceiver() { ::close(listener_); }

    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    LANPairingStore& store() { return store_; }
    const std::string& id() const { return id_; }

    // Returns null if no host connects within kIoTimeout.
    std::unique_ptr<Peer> accept() {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kIoTimeout).count())) <= 0)
            return nullptr;
        return std::make_unique<Peer>(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    }

    // The receiver's side of an ordinary handshake: offer, proof, acceptance.
    std::optional<LANPairingAttempt> authenticate(Peer& peer) {
        // The order is fixed: read the host's offer, answer with this attempt's response, read the
        // host's acceptance, then confirm with the store. Any step that fails returns nullopt.
        auto offer = peer.readHandshakeObject();
        if (!offer) return std::nullopt;
        auto host = LANPairingWire::uuid(LANPairingWire::member(*offer, "host"));
        if (!host) return std::nullopt;
        // Succeeds only for a host whose code was enrolled in this receiver's store, for example
        // by enrolFreshCode.
        auto credential = store_.credential(*host, wallMs());
        if (!credential) return std::nullopt;
        auto attempt = LANPairingAttempt::create(*offer, *credential, id_, wallMs(), std::nullopt);
        if (!attempt) return std::nullopt;
        peer.sendHandshake(attempt->response());
        auto accept = peer.readHandshakeObject();
        if (!accept || !attempt->accept(*accept, wallMs())) return std::nullopt;
        // Even after the attempt accepts, the store must also accept the credential. A refusal
        // here fails the handshake like any earlier step.
        if (!store_.authenticated(credential->id, credential->key.view())) return std::nullopt;
        return std::move(*attempt);
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // A fresh lower-case UUID for each receiver. The hello sends it through uuid::upper, while the
    // host's report gives it back in the lower-case form.
    std::string id_ = uuid::randomLower();
    LANPairingStore store_;
};

class SampleHostTest : public ::testing::Test {
protected:
    // Kept in the per-test temporary folder and reused by every run within one test, so the host's
    // identity and keys carry over between runs.
    std::string state() const { return (dir_ / "state").string(); }
    std::filesystem::path reportPath() const { return dir_ / "report.json"; }

    // Prints a code with the sample host and enrols it as the selected host.
    LANPairingQR enrolFreshCode(FakeReceiver& receiver, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--state", state(), "--print-pairing-code"};
        args.insert(args.end(), extra.begin(), extra.end());
        SampleHostRun run(args);
        EXPECT_EQ(run.exitCode(), 0) << run.err();
        std::string code = run.out();
        while (!code.empty() && code.back() == '\n') code.pop_back();
        // Parsing checks the code's expiry against the current time.
        auto parsed = LANPairingQR::parse(code, wallMs());
        EXPECT_TRUE(parsed) << code;
        // On a bad code it returns an empty value after recording the failure, so the calling test
        // continues and reports every mismatch.
        if (!parsed) return {};
        EXPECT_TRUE(receiver.store().enroll(*parsed, true, wallMs()));
        return *parsed;
    }

    // Sixty seconds is only an upper bound. The tests end the session earlier by closing the peer
    // or signalling the host.
    SampleHostRun connect(FakeReceiver& receiver) {
        return SampleHostRun({"--state", state(), "--connect", receiver.endpoint(), "--seconds", "60",
                              "--report", reportPath()});
    }

    test::TempDir dir_;
};

TEST_F(SampleHostTest, PairingCodeIsReadByTheReceiverAndStateIsKept) {
    FakeReceiver receiver;
    const auto before = wallMs();
    const LANPairingQR first = enrolFreshCode(receiver, {"--name", "Build Mac", "--os", "windows"});
    EXPECT_EQ(first.name, "Build Mac");
    EXPECT_EQ(first.os, "windows");
    // The expiry lies 120 s after the moment the code was printed: if `before` is 1000 and this
    // check runs at 1300, expires must fall between 121000 and 121300.
    EXPECT_GE(first.expires, before + 120'000);
    EXPECT_LE(first.expires, wallMs() + 120'000);

    // The body has exactly the code's seven members.
    SampleHostRun again({"--state", state(), "--print-pairing-code"});
    // No --name or --os this time. The later check shows that the os given on the first run was
    // kept in the state folder.
    std::string code = again.out();
    // Exactly one trailing newline is dropped before the prefix is cut off.
    code.pop_back();
    // The part after the prefix is base64url text whose decoded bytes are the code's JSON body.
    auto body = encoding::fromBase64Url(code.substr(LANPairingQR::kPrefix.size()));
    ASSERT_TRUE(body);
    const Json json = Json::parse(*body);
    std::vector<std::string> names;
    for (const auto& [name, value] : json.items()) names.push_back(name);
    // nlohmann::json keeps object members sorted by name, so this exact alphabetical list proves
    // there are no extra or missing members.
    EXPECT_EQ(names, (std::vector<std::string>{"expires", "host", "key", "name", "os", "token", "v"}));

    // Same identity and key across runs; a new invitation token each time.
    auto second = LANPairingQR::parse(code, wallMs());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->host, first.host);
    EXPECT_EQ(second->key, first.key);
    EXPECT_EQ(second->os, "windows");
    // The host identity and key are reused from the state folder, but each printed code carries a
    // new token.
    EXPECT_NE(second->token, first.token);

    struct stat key {};
    ASSERT_EQ(::stat((dir_ / "state" / "pairing.key").c_str(), &key), 0);
    // Only the owner may read or write the pairing key file.
    EXPECT_EQ(key.st_mode & 0777, 0600u);
}

// The relay the host's remote invitation names is kept in the state folder;
// the printed relay code names it with the same room key every run.
TEST_F(SampleHostTest, TheRelayCodeNamesTheSavedRelayWithTheSameRoom) {
    // Each run must print exactly one line, and that line must parse as a relay invitation. A
    // parse failure yields nullopt after the expectation has failed.
    const auto relayCode = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"--state", state()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("--print-relay-code");
        SampleHostRun run(args);
        EXPECT_EQ(run.exitCode(), 0) << run.err();
        std::string code = run.out();
        EXPECT_EQ(std::count(code.begin(), code.end(), '\n'), 1) << code;
        while (!code.empty() && code.back() == '\n') code.pop_back();
        auto invitation = RelayInvitation::parse(code);
        EXPECT_TRUE(invitation) << "not a relay code";
        return invitation ? std::optional<RelayInvitation>(std::move(*invitation)) : std::nullopt;
    };
    // None set: the loopback relay.
    const auto first = relayCode({});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->host(), "127.0.0.1");
    // With no relay set, the invitation names loopback on port 9443.
    EXPECT_EQ(first->port(), 9443);

    // Set on its own, it is kept for the next runs; the room stays.
    SampleHostRun setting({"--state", state(), "--invitation-relay", "relay.example.net:8443"});
    // Setting a relay without printing anything succeeds silently.
    EXPECT_EQ(setting.exitCode(), 0) << setting.err();
    EXPECT_EQ(setting.out(), "");
    const auto moved = relayCode({});
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->host(), "relay.example.net");
    EXPECT_EQ(moved->port(), 8443);
    // Changing the relay keeps the room, so a saved invitation's room stays valid.
    EXPECT_EQ(moved->room(), first->room());

    // Set and printed in one run; a relay the invitation cannot hold is
    // refused and the kept one stays.
    const auto again = relayCode({"--invitation-relay", "11.0.0.1:9443"});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->host(), "11.0.0.1");
    EXPECT_EQ(again->room(), first->room());
    // A bracketed IPv6 address, a name with an underscore, port 0 and a missing port each end with
    // usage code 2, and the message names the option.
    for (const std::string refused :
         {"[::1]:9443", "relay_host:9443", "relay.example.net:0", "relay.example.net"}) {
        SampleHostRun run({"--state", state(), "--invitation-relay", refused});
        EXPECT_EQ(run.exitCode(), 2) << refused;
        EXPECT_NE(run.err().find("--invitation-relay"), std::string::npos) << run.err();
    }
    // None of the refused values replaced the last accepted relay.
    const auto kept = relayCode({});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->host(), "11.0.0.1");
    EXPECT_EQ(kept->port(), 9443);

    struct stat key {};
    ASSERT_EQ(::stat((dir_ / "state" / "remote-invitation.key").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
}

TEST_F(SampleHostTest, FirstUseHandshakeThenHostLinkSession) {
    FakeReceiver receiver;
    const LANPairingQR code = enrolFreshCode(receiver);
    SampleHostRun host = connect(receiver);

    auto peer = receiver.accept();
    ASSERT_TRUE(peer);
    auto attempt = receiver.authenticate(*peer);
    ASSERT_TRUE(attempt) << "handshake refused";
    // On first use the handshake binds the token printed in the code.
    EXPECT_EQ(attempt->token(), code.token);  // first use binds the invitation token

    // The hello is the receiver's first control message after the handshake. The host's report
    // must return it unchanged.
    const Json hello =
        streams::buildHello({true, true, uuid::upper(receiver.id())}, {true, false, false, false},
                            ReceiverPanelSize{2360, 1640, 2}, std::nullopt);
    peer->sendControl(hello);

    // The host confirms the session first, then announces its input support.
    EXPECT_EQ(peer->nextControl(), Json({{"type", "welcome"}}));
    EXPECT_EQ(peer->nextOfType("legacyInput").value("version", 0), 1);
    Json ping = peer->nextOfType("ping");
    ASSERT_TRUE(ping.contains("t"));
    // Answers the host's ping so that the report shows exactly one pong received.
    peer->sendControl({{"type", "pong"}, {"t", ping["t"]}, {"mt", 1.5}});

    // Its pongs echo "t" exactly, whatever its type, and 0 when absent.
    const Json echoes[] = {"text", 12.5, 1797000000123LL};
    for (const auto& t : echoes) {
        peer->sendControl({{"type", "ping"}, {"t", t}});
        EXPECT_EQ(peer->nextOfType("pong"), Json({{"type", "pong"}, {"t", t}}));
    }
    // A ping without "t" must get a pong whose "t" is 0.
    peer->sendControl({{"type", "ping"}});
    EXPECT_EQ(peer->nextOfType("pong"), Json({{"type", "pong"}, {"t", 0}}));
    // Closing here ends the link, and the host is expected to exit 0 afterwards.
    peer->close();

    EXPECT_EQ(host.exitCode(), 0) << host.err();
    const Json report = readJSONFile(reportPath());
    EXPECT_EQ(report["handshake"], "ok");
    EXPECT_EQ(report["token"], "invitation");
    EXPECT_EQ(report["receiver"], receiver.id());
    EXPECT_EQ(report["host"], code.host);
    EXPECT_EQ(report["hello"], hello);
    // One pong came from the receiver, and four pings were answered: the three echoes plus the
    // ping without "t".
    EXPECT_EQ(report["pongsReceived"], 1);
    EXPECT_EQ(report["pingsAnswered"], 4);
    // A lower bound only, because keep-alive pings sent while the test ran add to the count.
    EXPECT_GE(report["framesSent"].get<int>(), 8);  // welcome, 2 announcements, ping, 4 pongs
    const auto received = report["controlReceived"].get<std::vector<std::string>>();
    // The order in which the host read the receiver's control messages: the hello, the pong, then
    // the four pings.
    EXPECT_EQ(received, (std::vector<std::string>{"hello", "pong", "ping", "ping", "ping", "ping"}));
}

// A run stopped by SIGINT or SIGTERM still writes its report: what the
// session saw up to the signal, and why the link ended.
TEST_F(SampleHostTest, ARunStoppedBySIGINTOrSIGTERMStillWritesItsReport) {
    // Each signal gets a fresh receiver and code. The old report is deleted first so that it
    // cannot satisfy the checks.
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove(reportPath());
        FakeReceiver receiver;
        enrolFreshCode(receiver);
        SampleHostRun host = connect(receiver);
        auto peer = receiver.accept();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(receiver.authenticate(*peer));
        const Json hello =
            streams::buildHello({true, true, uuid::upper(receiver.id())}, {true, false, false, false},
                                ReceiverPanelSize{2360, 1640, 2}, std::nullopt);
        peer->sendControl(hello);
        ASSERT_EQ(peer->nextControl(), Json({{"type", "welcome"}}));

        // The signal is sent only after the welcome, so the report has a completed handshake and
        // hello to record.
        ASSERT_EQ(::kill(host.pid(), signal), 0);
        // A run stopped by either signal still exits 0 and says so on stderr.
        EXPECT_EQ(host.exitCode(), 0) << host.err();
        EXPECT_NE(host.err().find("stopped by signal " + std::to_string(signal)), std::string::npos)
            << host.err();
        const Json report = readJSONFile(reportPath());
        EXPECT_EQ(report["handshake"], "ok");
        EXPECT_EQ(report["hello"], hello);
        EXPECT_EQ(report["linkEnd"], "stopped by signal " + std::to_string(signal));
    }
}

// The help says what the receiver accepts as window ids.
TEST_F(SampleHostTest, TheWindowsHelpSaysWindowIdsAreLowerCaseUUIDs) {
    SampleHostRun help({"--help"});
    EXPECT_EQ(help.exitCode(), 0);
    // The usage wraps its rows itself: read it with each run of white space
    // as one space.
    std::string flat;
    // Collapses each run of spaces and newlines into one space. Whitespace at the start is dropped
    // because `flat` is still empty.
    for (const char c : help.out()) {
        const bool space = c == ' ' || c == '\n';
        // For example, "  each\n  \"id\"" becomes "each \"id\"".
        if (!space || (!flat.empty() && flat.back() != ' ')) flat += space ? ' ' : c;
    }
    EXPECT_NE(flat.find("each \"id\" must be a lower-case UUID"), std::string::npos) << help.out();
}

TEST_F(SampleHostTest, UsedPairingHandshakesWithEmptyToken) {
    FakeReceiver receiver;
    const LANPairingQR code = enrolFreshCode(receiver);
    // A session confirmed earlier consumed the invitation.
    ASSERT_TRUE(receiver.store().success(code.host, code.key.view(), wallMs()));

    SampleHostRun host = connect(receiver);
    auto peer = receiver.accept();
    ASSERT_TRUE(peer);
    auto attempt = receiver.authenticate(*peer);
    ASSERT_TRUE(attempt);
    // With the invitation consumed, the host proves the pairing with an empty token, and its
    // report calls the token "used".
    EXPECT_EQ(attempt->token(), "");
    peer->close();

    EXPECT_EQ(host.exitCode(), 0) << host.err();
    EXPECT_EQ(readJSONFile(reportPath())["token"], "used");
}

// Receivers that misbehave after reading the offer: the sample host must
// refuse to go on, exit non-zero, and say why.
TEST_F(SampleHostTest, RefusesAReceiverThatCannotProveThePairing) {
    struct Case {
        const char* name;
        std::function<void(Peer&, const Json& offer, const LANPairingQR& code, const std::string& receiver)>
            answer;
        const char* error;
    };
    // Builds the receiver's answer from the offer's host and nonce, a fresh 32-byte client nonce
    // and a given token. The proof is computed under the given key for the role "receiver". Each
    // case changes one input.
    const auto proofMessage = [](const Json& offer, const std::string& receiver, ByteView key,
                                 const std::string& token) {
        const std::string nonce = offer["nonce"];
        const std::string clientNonce = encoding::base64(crypto::randomBytes(32));
        return Json{{"type", "lanAuthProof"},
                    {"v", 1},
                    {"host", offer["host"]},
                    {"receiver", receiver},
                    {"nonce", nonce},
                    {"clientNonce", clientNonce},
                    {"token", token},
                    {"proof", LANPairingWire::proof(key, "receiver", offer["host"].get<std::string>(),
                                                    receiver, nonce, clientNonce, token)}};
    };
    const Case cases[] = {
        {"closes without answering", [](Peer& peer, auto&, auto&, auto&) { peer.close(); },
         "receiver closed the connection before lanAuthProof"},
        {"proof under another key",
         [&](Peer& peer, const Json& offer, const LANPairingQR& code, const std::string& receiver) {
             // Only the key is wrong: everything else matches the enrolled code.
             peer.sendHandshake(proofMessage(offer, receiver, crypto::randomBytes(32), code.token));
         },
         "receiver proof does not verify"},
        {"proof binding a token the host never issued",
         [&](Peer& peer, const Json& offer, const LANPairingQR& code, const std::string& receiver) {
             // A correct proof over a random token, which the host never issued.
             peer.sendHandshake(proofMessage(offer, receiver, code.key.view(), uuid::randomLower()));
         },
         "unknown invitation token"},
        {"proof for the host's role",
         [&](Peer& peer, const Json& offer, const LANPairingQR& code, const std::string& receiver) {
             Json message = proofMessage(offer, receiver, code.key.view(), code.token);
             // The proof is recomputed for the role "host" with the host's id in the receiver's
             // place, and the other members are kept.
             message["proof"] = LANPairingWire::proof(code.key.view(), "host", code.host, receiver,
                                                      offer["nonce"].get<std::string>(),
                                                      message["clientNonce"].get<std::string>(), code.token);
             peer.sendHandshake(message);
         },
         "receiver proof does not verify"},
        {"extra member",
         [&](Peer& peer, const Json& offer, const LANPairingQR& code, const std::string& receiver) {
             Json message = proofMessage(offer, receiver, code.key.view(), code.token);
             // An otherwise valid proof with one member too many.
             message["extra"] = 1;
             peer.sendHandshake(message);
         },
         "wrong members"},
        {"frame length above 4096",
         [](Peer& peer, auto&, auto&, auto&) {
             // Only a frame header is written, with no body. The expected error names the length
             // 4097, one above the limit in the case's name.
             peer.write(Bytes{0x00, 0x00, 0x10, 0x01});
         },
         "bad handshake frame length 4097"},
    };
    // Each case gets its own receiver and freshly enrolled code, so one refusal cannot affect the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReceiver receiver;
        const LANPairingQR code = enrolFreshCode(receiver);
        SampleHostRun host = connect(receiver);
        auto peer = receiver.accept();
        ASSERT_TRUE(peer);
        auto offer = peer->readHandshakeObject();
        ASSERT_TRUE(offer);
        // The offer is the ordinary member set.
        EXPECT_TRUE(LANPairingWire::hasExactly(*offer, {"type", "v", "host", "name", "os", "nonce"}));
        c.answer(*peer, *offer, code, receiver.id());

        // A refused receiver ends with exit code 1, while bad options end with 2.
        EXPECT_EQ(host.exitCode(), 1);
        EXPECT_NE(host.err().find(c.error), std::string::npos) << host.err();
        const Json report = readJSONFile(reportPath());
        EXPECT_NE(report["handshake"].get<std::string>().find(c.error), std::string::npos) << report.dump();
        // The session never started, so the report has no hello.
        EXPECT_EQ(report["hello"], nullptr);
        peer->close();
    }
}

TEST_F(SampleHostTest, ReportsAnUnreachableReceiver) {
    std::string endpoint;
    {
        // The listener closes at the end of this block, leaving an endpoint where nothing listens.
        FakeReceiver gone;  // its port is free again once it closes
        endpoint = gone.endpoint();
    }
    SampleHostRun host({"--state", state(), "--connect", endpoint, "--report", reportPath()});
    // Failing to connect is a run failure (1), not a usage error, and the report's handshake says
    // why.
    EXPECT_EQ(host.exitCode(), 1);
    EXPECT_NE(readJSONFile(reportPath())["handshake"].get<std::string>().find("cannot connect"),
              std::string::npos);
}

TEST_F(SampleHostTest, BadOptionsExitWithUsageError) {
    const std::vector<std::vector<std::string>> cases = {
        {"--connect", "127.0.0.1:9000"},               // no state folder
        {"--state", "x"},                              // nothing to do
        {"--state", "x", "--connect", "127.0.0.1"},    // no port
        {"--state", "x", "--connect", "127.0.0.1:0"},  // port out of range
        {"--state", "x", "--print-pairing-code", "--os", "linux"},
        {"--state", "x", "--print-pairing-code", "--seconds", "-1"},
        {"--state", "x", "--print-pairing-code", "--video", "x.h264"},  // no --connect
        {"--state", "x", "--connect", "127.0.0.1:9", "--video", "x.h264", "--fps", "0"},
        {"--state", "x", "--connect", "127.0.0.1:9", "--video", "/nonexistent/x.h264"},
        {"--state", "x", "--connect", "127.0.0.1:9", "--tone", "0"},
        {"--state", "x", "--connect", "127.0.0.1:9", "--tone", "12001"},
        {"--state", "x", "--connect", "127.0.0.1:9", "--tone", "1kHz"},
        {"--state", "x", "--connect", "127.0.0.1:9", "--windows", "/nonexistent/windows.json"},
        {"--state", "x", "--frobnicate"},
    };
    for (const auto& args : cases) {
        SampleHostRun run(args);
        // Every case must end with usage code 2. The case's last argument labels a failure.
        EXPECT_EQ(run.exitCode(), 2) << args.back();
        // rfind at position 0 checks that the message starts with the program's prefix.
        EXPECT_EQ(run.err().rfind("samplehost: ", 0), 0u) << run.err();
        // Exactly one newline, so the error is a single line.
        EXPECT_EQ(std::count(run.err().begin(), run.err().end(), '\n'), 1) << run.err();
    }
}

// Every payload the host sends after the hello, raw, cut by the receiver's
// frame cutter.
class RawPayloads : public streams::HostLinkPayloadSink {
public:
    // Keeps a reference to the peer, so it must not outlive it.
    explicit RawPayloads(Peer& peer) : peer_(peer) {}
    void handlePayload(Bytes payload) override { payloads_.push_back(std::move(payload)); }

    // The next payload that is not a keep-alive ping; empty at the end.
    Bytes next() {
        for (;;) {
            while (payloads_.empty()) {
                Bytes bytes = peer_.readSome(65536);
                // End of stream, a timeout or bytes the cutter refuses all end the sequence with
                // an empty payload.
                if (bytes.empty() || !cutter_.consume(bytes, *this)) return {};
            }
            Bytes payload = std::move(payloads_.front());
            payloads_.erase(payloads_.begin());
            const Json message = Json::parse(payload, nullptr, false);
            // Only JSON objects of type "ping" are skipped. Other payloads, such as audio, are
            // returned raw.
            if (message.is_object() && message.value("type", "") == "ping") continue;
            return payload;
        }
    }
    // An empty or non-JSON payload yields a discarded value rather than an exception.
    Json nextJSON() { return Json::parse(next(), nullptr, false); }

private:
    Peer& peer_;
    streams::HostLinkFrameCutter cutter_;
    std::vector<Bytes> payloads_;
};

class SampleHostScriptTest : public SampleHostTest {
protected:
    std::filesystem::path writeScript(const std::vector<Json>& lines) {
        const auto path = dir_ / "script.jsonl";
        std::ofstream out(path);
        for (const auto& line : lines) out << line.dump() << "\n\n";  // empty lines are skipped
        return path;
    }
    SampleHostRun runScript(FakeReceiver& receiver, const std::filesystem::path& script) {
        // The same options as connect(), but with --seconds 0 and the given script.
        return SampleHostRun({"--state", state(), "--connect", receiver.endpoint(), "--seconds", "0", "--report",
                              reportPath(), "--script", script.string()});
    }
    // Pairs, handshakes and starts the session; the host's first three
    // messages (welcome and its state) are read.
    std::unique_ptr<Peer> startSession(FakeReceiver& receiver) {
        auto peer = receiver.accept();
        EXPECT_TRUE(peer);
        // Returns null if no host connects or the handshake fails.
        if (!peer || !receiver.authenticate(*peer)) return nullptr;
        // Only the hello is sent. Nothing is read here, so everything the host sends stays for the
        // caller, starting with its welcome.
        peer->sendControl(streams::buildHello({true, true, uuid::upper(receiver.id())}, {true, false, false, false},
                                              ReceiverPanelSize{2360, 1640, 2}, std::nullopt));
        return peer;
    }
};

TEST_F(SampleHostScriptTest, SendsMessagesAndRawPayloadsAndWaitsForReplies) {
    FakeReceiver receiver;
    enrolFreshCode(receiver);
    // An audio-style payload that the script sends through sendBase64. The host frames it, and it
    // must arrive byte for byte.
    Bytes audio = toBytes("LAV1");
    audio.push_back(1);
    audio.insert(audio.end(), {0x10, 0x00, 0xF0, 0xFF});
    const std::string probe = R"({"type":"rawProbe"})";
    // A hand-written frame: four length bytes followed by the probe. The probe is 19 bytes, so its
    // length fits in the last byte, which only works while the probe is shorter than 256 bytes.
    Bytes rawFrame = {0, 0, 0, static_cast<std::uint8_t>(probe.size())};
    rawFrame.insert(rawFrame.end(), probe.begin(), probe.end());
    const auto script = writeScript({
        {{"after", 0}, {"send", {{"type", "legacyAV"}, {"version", 1}}}},
        {{"expect", "legacyMedia"}, {"within", 20}},
        {{"after", 0.05}, {"sendBase64", encoding::base64(audio)}},
        {{"expect", "legacyText"}, {"within", 20}},
        // Bare bytes: here a frame length and a payload written by hand.
        {{"sendRawBase64", encoding::base64(rawFrame)}},
    });
    SampleHostRun host = runScript(receiver, script);
    auto peer = startSession(receiver);
    ASSERT_TRUE(peer);
    RawPayloads payloads(*peer);
    EXPECT_EQ(payloads.nextJSON()["type"], "welcome");
    EXPECT_EQ(payloads.nextJSON()["type"], "legacyInput");
    EXPECT_EQ(payloads.nextJSON()["type"], "legacyPointerSupport");
    // The script's first entry, with no delay, arrives right after the host's own three messages.
    EXPECT_EQ(payloads.nextJSON(), Json({{"type", "legacyAV"}, {"version", 1}}));

    // The raw payload waits for the expected reply.
    const Json media = {{"type", "legacyMedia"}, {"speaker", true}, {"microphone", false}};
    // This satisfies the script's first expectation, which releases the audio payload that was
    // waiting behind it.
    peer->sendControl(media);
    EXPECT_EQ(payloads.next(), audio);
    // A reply sent before the script reaches its expectation still counts.
    peer->sendControl({{"type", "legacyText"}, {"text", "hi"}});
    // Written bare, the hand-made frame arrives as one frame: no second length.
    EXPECT_EQ(payloads.nextJSON(), Json({{"type", "rawProbe"}}));

    EXPECT_EQ(host.exitCode(), 0) << host.err();
    const Json report = readJSONFile(reportPath());
    // "lines" counts the five entries, not the blank lines between them.
    EXPECT_EQ(report["script"], Json({{"lines", 5}, {"completed", 5}, {"result", "ok"}}));
    EXPECT_EQ(report["controlReceived"], Json({"hello", "legacyMedia", "legacyText"}));
    ASSERT_EQ(report["controlMessages"].size(), 3u);
    EXPECT_EQ(report["controlMessages"][1], media);
    // "control" holds the same messages as "controlMessages".
    EXPECT_EQ(report["control"], report["controlMessages"]);
}

// With --tone the host announces audio, and plays a sine as "LAV1" speaker
// packets only between the receiver's speaker request and its withdrawal:
// 965 bytes each (480 samples, 20 ms), one continuous wave across packets.
TEST_F(SampleHostScriptTest, ToneIsAnnouncedAndPlayedWhileTheSpeakerIsWanted) {
    FakeReceiver receiver;
    enrolFreshCode(receiver);
    // The 1.5 s run limit makes the host end the link, so the read loops below terminate.
    SampleHostRun host({"--state", state(), "--connect", receiver.endpoint(), "--seconds", "1.5", "--report",
                        reportPath(), "--tone", "1000"});
    auto peer = startSession(receiver);
    ASSERT_TRUE(peer);
    RawPayloads payloads(*peer);
    EXPECT_EQ(payloads.nextJSON()["type"], "welcome");
    EXPECT_EQ(payloads.nextJSON()["type"], "legacyInput");
    EXPECT_EQ(payloads.nextJSON()["type"], "legacyPointerSupport");
    EXPECT_EQ(payloads.nextJSON(), Json({{"type", "legacyAV"}, {"version", 1}}));

    peer->sendControl({{"type", "legacyMedia"}, {"speaker", true}, {"microphone", false}});
    // The speaker request is acknowledged with an active status before any audio arrives.
    EXPECT_EQ(payloads.nextJSON(),
              Json({{"type", "legacyMediaStatus"}, {"state", "active"}, {"speaker", true}, {"microphone", false}}));
    int played = 0;
    for (int packet = 0; packet < 10; ++packet) {
        const Bytes audio = payloads.next();
        ASSERT_EQ(audio.size(), 965u) << packet;
        ASSERT_EQ(Bytes(audio.begin(), audio.begin() + 5), (Bytes{'L', 'A', 'V', '1', 1}));
        // Checks every seventh sample, read as little-endian 16-bit at offset 5+2i. The phase
        // counts samples across packets at 24000 Hz. Example: packet 1, i 7 gives sample 487,
        // sin(2π·1000·487/24000) ≈ 0.966, times 0.25·32767 ≈ 7912.
        for (int i = 0; i < 480; i += 7) {
            const auto sample = static_cast<std::int16_t>(audio[5 + 2 * i] | (audio[6 + 2 * i] << 8));
            const double expected = 0.25 * 32767 * std::sin(2 * std::numbers::pi * 1000 * (packet * 480 + i) / 24000.0);
            // A tolerance of one covers rounding to an integer sample.
            EXPECT_NEAR(sample, expected, 1.0) << packet << ":" << i;
        }
        ++played;
    }
    peer->sendControl({{"type", "legacyMedia"}, {"speaker", false}, {"microphone", false}});
    // Audio still in flight before the host read the withdrawal is counted until the first JSON
    // payload, which must report "stopped".
    for (Bytes next = payloads.next(); !next.empty(); next = payloads.next()) {
        if (next[0] == '{') {
            EXPECT_EQ(Json::parse(next)["state"], "stopped");
            break;
        }
        ++played;  // sent before the host read the withdrawal
    }
    // After the stopped status, only non-audio payloads may follow until the link ends.
    for (Bytes next = payloads.next(); !next.empty(); next = payloads.next())
        EXPECT_NE(next[0], 'L') << "audio after the speaker was withdrawn";
    EXPECT_EQ(host.exitCode(), 0) << host.err();
    // The host's own packet count must match every audio packet the test saw.
    EXPECT_EQ(readJSONFile(reportPath())["tonePacketsSent"], played);
}

TEST_F(SampleHostScriptTest, MissingReplyFailsTheRun) {
    FakeReceiver receiver;
    enrolFreshCode(receiver);
    // The hello sent by startSession meets the first expectation. legacyMedia is never sent, so
    // the second expectation fails after 0.3 s, and the send is never reached.
    const auto script = writeScript({
        {{"expect", "hello"}, {"within", 1}},
        {{"expect", "legacyMedia"}, {"within", 0.3}},
        {{"send", {{"type", "legacyAV"}, {"version", 1}}}},
    });
    SampleHostRun host = runScript(receiver, script);
    auto peer = startSession(receiver);
    ASSERT_TRUE(peer);

    EXPECT_EQ(host.exitCode(), 1);
    EXPECT_NE(host.err().find("no \"legacyMedia\""), std::string::npos) << host.err();
    const Json report = readJSONFile(reportPath());
    EXPECT_EQ(report["handshake"], "ok");
    EXPECT_EQ(report["script"]["result"], "failed");
    // Only the hello expectation completed.
    EXPECT_EQ(report["script"]["completed"], 1);
    EXPECT_NE(report["script"]["failure"].get<std::string>().find("line 3"), std::string::npos);  // empty lines count
}

TEST_F(SampleHostScriptTest, ScriptOfADroppedLinkFails) {
    FakeReceiver receiver;
    enrolFreshCode(receiver);
    const auto script = writeScript({{{"expect", "legacyMedia"}, {"within", 30}}});
    SampleHostRun host = runScript(receiver, script);
    auto peer = startSession(receiver);
    ASSERT_TRUE(peer);
    RawPayloads payloads(*peer);
    EXPECT_EQ(payloads.nextJSON()["type"], "welcome");
    EXPECT_EQ(payloads.nextJSON()["type"], "legacyInput");
    EXPECT_EQ(payloads.nextJSON()["type"], "legacyPointerSupport");  // the script starts right after this
    // The link closes while the script still waits for legacyMedia, so the script must fail on the
    // ended link rather than on its 30 s limit.
    peer->close();

    EXPECT_EQ(host.exitCode(), 1);
    const Json report = readJSONFile(reportPath());
    EXPECT_EQ(report["script"]["result"], "failed");
    EXPECT_NE(report["script"]["failure"].get<std::string>().find("the link ended"), std::string::npos)
        << report.dump();
}

TEST_F(SampleHostScriptTest, BadScriptsAreUsageErrors) {
    // Each is a one-line script the host must reject: text that is not JSON, a delay without an
    // action, a negative delay, a delay paired with an expectation, a send combined with an
    // expectation, undecodable or empty base64, two kinds of send at once, and a send that is not
    // an object.
    const std::vector<std::string> scripts = {
        "not json",
        R"({"after":1})",
        R"({"after":-1,"send":{"type":"x"}})",
        R"({"after":1,"expect":"x"})",
        R"({"send":{"type":"x"},"expect":"x"})",
        R"({"sendBase64":"%%"})",
        R"({"sendRawBase64":""})",
        R"({"sendBase64":"AA==","sendRawBase64":"AA=="})",
        R"({"send":[1]})",
    };
    for (const auto& text : scripts) {
        const auto path = dir_ / "bad.jsonl";
        std::ofstream(path) << text << "\n";
        SampleHostRun run({"--state", state(), "--connect", "127.0.0.1:9", "--script", path.string()});
        EXPECT_EQ(run.exitCode(), 2) << text;
        EXPECT_NE(run.err().find("bad.jsonl:1:"), std::string::npos) << run.err();
    }
    // A script file that does not exist is a usage error as well.
    SampleHostRun missing({"--state", state(), "--connect", "127.0.0.1:9", "--script", (dir_ / "none").string()});
    EXPECT_EQ(missing.exitCode(), 2);
    // --script without --connect is refused even though the script file "x" is never read.
    SampleHostRun withoutConnect({"--state", state(), "--print-pairing-code", "--script", "x"});
    EXPECT_EQ(withoutConnect.exitCode(), 2);
}

}  // namespace
}  // namespace slate
