// Goodput of the host link over the direct data channel: a host end and a
// tablet end of one remote session meet through the test relay on loopback,
// commit the direct path (the project's own ICE stack, host candidates only)
// and the host sends 64 KiB host link frames to the tablet with at most 768 KiB
// not yet delivered. Two references move the same bytes one way: a plain TCP
// pipe on 127.0.0.1, and a pair of independent WebRTC peers
// (tests/interop/webrtc/peer.mjs, both @roamhq/wrtc) sending 64 KiB messages
// over their data channel on 127.0.0.1, with at most 1 MiB buffered at the
// sender. Of the three npm peers, @roamhq/wrtc is the one taken: it is the only
// one that gathers a host candidate on the loopback interface (node-datachannel
// and werift offer only the machine's other addresses), and it is also the
// fastest of them (pairs moving 64 MiB over the machine's own address:
// @roamhq/wrtc 85-100 MB/s, node-datachannel 70-90, werift about 11). The
// benchmark relays the pair's signalling, keeping only the candidates on
// 127.0.0.1, so that both run in this namespace and need no root. The pair's
// sender makes its bytes and both ends hash them in JavaScript, which the host
// link does not; its figure is that of the whole peer, not of the channel
// alone. All the connections are made once, before the timed runs. Prints the
// ratios; the one against the independent pair has the data channel's goal
// (>= 0.8). Nothing is asserted.
//
// Needs build/bin/testrelay and the openssl tool (for a throw-away CA). The
// independent pair needs node and the npm peers in build/webrtc-interop
// (scripts/bench installs them); without them it is skipped, saying why.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GoodputSupport.h"
#include "pairing/RelayInvitation.h"
#include "platform/DispatchQueue.h"
#include "platform/InfoPlist.h"
#include "platform/Bytes.h"
#include "relay/P2PRemoteClient.h"

namespace slate {
namespace {

using bench::Progress;
using bench::rig;

constexpr std::size_t kFrame = 64 * 1024;      // one host link frame, its length prefix included
// Bytes sent but not yet handed to the tablet's onData. The tablet's end
// closes the session when more than 1 MiB waits for its queue (its receive
// budget), and nothing on the wire tells the host how far behind that queue
// is; here the host reads the tablet's count, so it stays below the budget.
constexpr std::size_t kWindow = 768 * 1024;
constexpr std::size_t kPerIteration = 16 * 1024 * 1024;
constexpr double kWaitSeconds = 60;            // for the session and for any one step of a run

Bytes hostLinkFrame() {
    Bytes frame(kFrame, 0x5a);
    writeBE32(frame.data(), static_cast<std::uint32_t>(kFrame - 4));
    return frame;
}

// One remote session, host end and tablet end, committed to the direct path.
class DirectSession {
public:
    bool open() {
        auto invitation = RelayInvitation::generate("127.0.0.1", rig().port);
        if (!invitation) return false;
        P2PRemoteClientOptions options;
        options.info = InfoPlist(nlohmann::json{{"P2PSignalingPort", rig().signalPort},
                                                {"P2PICEServers", nlohmann::json::array()}});
        options.extraCaFile = rig().ca();
        host_ = P2PRemoteClient::create(RelayRole::mac, *invitation, hostQueue_, false, false, options);
        tablet_ = P2PRemoteClient::create(RelayRole::ipad, *invitation, tabletQueue_, false, false, options);
        for (auto* end : {&host_, &tablet_}) {
            (*end)->onPath = [this](const std::string& path) {
                if (path == P2PRemoteClient::directDescription) direct.add(1);
            };
            (*end)->onReady = [this] { ready.add(1); };
        }
        tablet_->onData = [this](Bytes data) { received.add(data.size()); };
        for (auto* end : {&host_, &tablet_}) {
            (*end)->onClosed = [](std::optional<RelayClientError> error) {
                if (error) std::cerr << "the remote session ended: " << errorCode(*error) << std::endl;
            };
        }
        host_->start();
        tablet_->start();
        return ready.waitAtLeast(2, kWaitSeconds) && direct.waitAtLeast(2, 0);
    }

    // The host sends; the completions count what the channel took.
    void send(const Bytes& frame) {
        host_->sendPlainData(frame, [this](std::optional<RelayClientError> error) {
            if (error && !failed.exchange(true)) std::cerr << "host link send failed: " << errorCode(*error) << std::endl;
            acknowledged.add(kFrame);
        });
    }

    // The ends stop on their queues, which then stop: the callbacks point
    // at this object.
    ~DirectSession() {
        for (auto& [client, queue] : {std::pair{host_, hostQueue_}, std::pair{tablet_, tabletQueue_}}) {
            if (client) {
                client->stop();
                queue->sync([] {});
            }
        }
        host_.reset();
        tablet_.reset();
        hostQueue_->stop();
        tabletQueue_->stop();
    }

    Progress ready, direct, received, acknowledged;
    std::atomic<bool> failed{false};

private:
    std::shared_ptr<ThreadQueue> hostQueue_ = std::make_shared<ThreadQueue>("bench.direct.host");
    std::shared_ptr<ThreadQueue> tabletQueue_ = std::make_shared<ThreadQueue>("bench.direct.tablet");
    std::shared_ptr<P2PRemoteClient> host_;
    std::shared_ptr<P2PRemoteClient> tablet_;
};

// A TCP connection on 127.0.0.1 with a thread that reads and counts.
class LoopbackPipe {
public:
    bool open() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const bool listening = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                               ::listen(listener, 1) == 0 &&
                               ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        writer_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected =
            listening && writer_ >= 0 && ::connect(writer_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        reader_ = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        ::close(listener);
        if (reader_ < 0) return false;
        thread_ = std::thread([this] {
            std::vector<std::uint8_t> buffer(256 * 1024);
            while (true) {
                const ssize_t n = ::read(reader_, buffer.data(), buffer.size());
                if (n <= 0) return;
                received.add(std::size_t(n));
            }
        });
        return true;
    }

    bool send(const Bytes& frame) {
        for (std::size_t at = 0; at < frame.size();) {
            const ssize_t n = ::write(writer_, frame.data() + at, frame.size() - at);
            if (n <= 0) return false;
            at += std::size_t(n);
        }
        return true;
    }

    ~LoopbackPipe() {
        if (writer_ >= 0) ::shutdown(writer_, SHUT_WR);
        if (thread_.joinable()) thread_.join();
        if (writer_ >= 0) ::close(writer_);
        if (reader_ >= 0) ::close(reader_);
    }

    Progress received;

private:
    int writer_ = -1;
    int reader_ = -1;
    std::thread thread_;
};

// One independent WebRTC peer: node running peer.mjs, JSON lines to its
// standard input, its events read on a thread of its own. Descriptions and
// candidates go to `signal` on that thread as they come, so that the other
// peer has them without waiting for the benchmark; the other events are kept
// for waitFor().
class NodePeer {
public:
    // False when node cannot be started.
    bool start(const std::filesystem::path& script, const char* role,
               std::function<void(const nlohmann::json&)> signal) {
        signal_ = std::move(signal);
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) return false;
        if (::pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            return false;
        }
        std::vector<std::string> args = {"node", script.string(), "--impl",  "wrtc",      "--role",
                                         role,   "--label",       "goodput", "--trickle", "1"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        if (::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
        if (pid_ > 0) thread_ = std::thread([this] { readEvents(); });
        return pid_ > 0;
    }

    // Called from the benchmark's thread and from the other peer's reader;
    // does nothing once stopped.
    void send(const nlohmann::json& message) {
        const std::string line = message.dump() + "\n";
        std::lock_guard lock(writing_);
        if (in_ < 0) return;
        for (std::size_t at = 0; at < line.size();) {
            const ssize_t n = ::write(in_, line.data() + at, line.size() - at);
            if (n <= 0) return;
            at += std::size_t(n);
        }
    }

    // The first kept event named `name`; none after `seconds` or once the
    // peer has ended.
    std::optional<nlohmann::json> waitFor(const std::string& name, double seconds) {
        std::unique_lock lock(mutex_);
        std::optional<nlohmann::json> found;
        changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if (it->value("event", "") == name) {
                    found = std::move(*it);
                    events_.erase(it);
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }

    // The end of its input makes the peer exit; it is killed if it does not.
    // Idempotent.
    void stop() {
        {
            std::lock_guard lock(writing_);
            if (in_ >= 0) ::close(in_);
            in_ = -1;
        }
        if (pid_ > 0) {
            bool exited = false;
            for (int i = 0; i < 100 && !exited; ++i) {
                exited = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
                if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!exited) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
        if (thread_.joinable()) thread_.join();
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

    ~NodePeer() { stop(); }

private:
    void readEvents() {
        std::string buffer;
        std::vector<char> chunk(64 * 1024);
        for (ssize_t n; (n = ::read(out_, chunk.data(), chunk.size())) > 0;) {
            buffer.append(chunk.data(), std::size_t(n));
            for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
                auto event = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
                if (event.is_discarded()) continue;
                const std::string kind = event.value("event", "");
                if (kind == "description" || kind == "candidate") {
                    signal_(event);
                    continue;
                }
                if (kind == "error")
                    std::cerr << "independent peer: " << event.value("message", "") << std::endl;
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(event));
                changed_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::function<void(const nlohmann::json&)> signal_;
    std::mutex writing_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<nlohmann::json> events_;
    bool ended_ = false;
    std::thread thread_;
};

// Whether an ICE candidate line is on 127.0.0.1. The peers also gather the
// machine's other addresses; those are not passed on, so that the pair
// meets on loopback as the direct session does.
bool onLoopback(const std::string& candidate) {
    return candidate.find(" 127.0.0.1 ") != std::string::npos;
}

// A description with its candidate lines, if any, kept to those on 127.0.0.1.
std::string loopbackOnly(const std::string& sdp) {
    std::istringstream in(sdp);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("a=candidate:", 0) == 0 && !onLoopback(line)) continue;
        kept += line + "\n";
    }
    return kept;
}

// Two independent peers with their data channel open: the offerer sends,
// the answerer counts, hashes and reports.
class IndependentPair {
public:
    // Empty when the channel is open, else why the pair cannot run here.
    std::string open() {
        const std::filesystem::path dir = std::filesystem::path(SLATE_BINARY_DIR) / "webrtc-interop";
        if (!std::filesystem::exists(dir / "peer.mjs") ||
            !std::filesystem::exists(dir / "node_modules" / "@roamhq" / "wrtc" / "package.json")) {
            return "the npm peers are not installed in " + dir.string() + " (scripts/bench installs them)";
        }
        // The answerer starts first: the offerer signals as soon as it runs,
        // and the answerer's input must be open by then.
        auto relayTo = [](NodePeer& to) {
            return [&to](const nlohmann::json& event) {
                if (event.value("event", "") == "description") {
                    to.send(
                        {{"type", event.value("type", "")}, {"sdp", loopbackOnly(event.value("sdp", ""))}});
                } else if (onLoopback(event.value("candidate", ""))) {
                    to.send({{"type", "candidate"},
                             {"candidate", event.value("candidate", "")},
                             {"mid", event.value("mid", "0")}});
                }
            };
        };
        if (!answerer_.start(dir / "peer.mjs", "answer", relayTo(offerer_)) ||
            !offerer_.start(dir / "peer.mjs", "offer", relayTo(answerer_))) {
            return "cannot start node (is it installed?)";
        }
        if (!offerer_.waitFor("open", kWaitSeconds) || !answerer_.waitFor("open", kWaitSeconds)) {
            return "their data channel did not open on 127.0.0.1";
        }
        return {};
    }

    // One transfer of `bytes` in 64 KiB messages; false when it does not
    // complete intact. The offerer is told to send once the answerer says it
    // counts.
    bool transfer(std::size_t bytes) {
        answerer_.send({{"cmd", "sink"}, {"bytes", bytes}});
        if (!answerer_.waitFor("sinking", kWaitSeconds)) return false;
        offerer_.send({{"cmd", "bulk"}, {"bytes", bytes}, {"seed", 3}, {"chunk", kFrame}});
        const auto sunk = answerer_.waitFor("sinkDone", kWaitSeconds);
        const auto sent = offerer_.waitFor("bulkSent", kWaitSeconds);
        if (!sunk || !sent) return false;
        const std::string digest = sunk->value("sha256", "");
        return sunk->value("bytes", std::size_t(0)) == bytes && !digest.empty() &&
               digest == sent->value("sha256", "");
    }

    // Each one's reader writes to the other: both stop, and their readers
    // end, before either object goes.
    ~IndependentPair() {
        offerer_.stop();
        answerer_.stop();
    }

private:
    NodePeer offerer_;
    NodePeer answerer_;
};

void hostLinkDirect(benchmark::State& state, DirectSession& session) {
    const Bytes frame = hostLinkFrame();
    const std::size_t start = session.received.current();  // earlier runs' bytes
    std::size_t total = 0;
    for (auto _ : state) {
        for (std::size_t written = 0; written < kPerIteration; written += kFrame) {
            const std::size_t after = start + total + written + kFrame;
            if (!session.received.waitAtLeast(after > kWindow ? after - kWindow : 0, kWaitSeconds)) {
                return state.SkipWithError("the direct channel stopped taking frames");
            }
            session.send(frame);
        }
        total += kPerIteration;
        if (!session.received.waitAtLeast(start + total, kWaitSeconds) ||
            !session.acknowledged.waitAtLeast(start + total, kWaitSeconds) || session.failed) {
            return state.SkipWithError("the frames did not all arrive");
        }
    }
    state.SetBytesProcessed(std::int64_t(total));
}

void plainLoopbackPipe(benchmark::State& state, LoopbackPipe& pipe) {
    const Bytes frame = hostLinkFrame();
    const std::size_t start = pipe.received.current();
    std::size_t total = 0;
    for (auto _ : state) {
        for (std::size_t written = 0; written < kPerIteration; written += kFrame) {
            if (!pipe.send(frame)) return state.SkipWithError("the pipe failed");
        }
        total += kPerIteration;
        if (!pipe.received.waitAtLeast(start + total, kWaitSeconds)) return state.SkipWithError("bytes went missing");
    }
    state.SetBytesProcessed(std::int64_t(total));
}

void independentPair(benchmark::State& state, IndependentPair& pair) {
    std::size_t total = 0;
    for (auto _ : state) {
        if (!pair.transfer(kPerIteration)) return state.SkipWithError("the independent pair's transfer failed");
        total += kPerIteration;
    }
    state.SetBytesProcessed(std::int64_t(total));
}

}  // namespace
}  // namespace slate

int main(int argc, char** argv) {
    using namespace slate;
    if (!bench::startRelay()) return 1;
    DirectSession session;
    if (!session.open()) {
        std::cerr << "the remote session did not commit the direct path\n";
        return 1;
    }
    LoopbackPipe pipe;
    if (!pipe.open()) {
        std::cerr << "cannot open a TCP pipe on 127.0.0.1\n";
        return 1;
    }
    IndependentPair pair;
    const std::string pairProblem = pair.open();
    if (!pairProblem.empty())
        std::cout << "Independent WebRTC pair skipped: " << pairProblem << "\n" << std::flush;
    bench::registerGoodput("goodput/host-link-direct", hostLinkDirect, std::ref(session));
    bench::registerGoodput("goodput/plain-loopback-pipe", plainLoopbackPipe, std::ref(pipe));
    if (pairProblem.empty())
        bench::registerGoodput("goodput/independent-wrtc-pair", independentPair, std::ref(pair));
    bench::ThroughputReporter reporter;
    if (!bench::runInterleaved(argc, argv, reporter)) return 1;
    const double ours = reporter.of("goodput/host-link-direct");
    const double plain = reporter.of("goodput/plain-loopback-pipe");
    if (ours > 0 && plain > 0) {
        std::cout << "\nHost link goodput over the direct data channel as a share of a plain loopback pipe: "
                  << std::fixed << std::setprecision(3) << ours / plain << " (medians: direct " << std::setprecision(0)
                  << ours / 1e6 << " MB/s, pipe " << plain / 1e6 << " MB/s; for reference, no goal)\n"
                  << std::flush;
    }
    const double independent = reporter.of("goodput/independent-wrtc-pair");
    if (ours > 0 && independent > 0) {
        std::cout << "Host link goodput over the direct data channel as a share of an independent pair "
                     "(@roamhq/wrtc, 64 KiB messages on 127.0.0.1): "
                  << std::fixed << std::setprecision(3) << ours / independent << " (medians: direct "
                  << std::setprecision(0) << ours / 1e6 << " MB/s, pair " << independent / 1e6
                  << " MB/s; goal >= 0.8)\n"
                  << std::flush;
    }
    benchmark::Shutdown();
    return 0;
}
