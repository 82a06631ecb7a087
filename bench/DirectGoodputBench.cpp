// Goodput of the host link over the direct data channel: a host end and a
// tablet end of one remote session meet through the test relay on loopback,
// commit the direct path (the project's own ICE stack, host candidates only)
// and the host sends 64 KiB host link frames to the tablet with at most
// 768 KiB not yet delivered. The reference is the same bytes through a plain TCP pipe
// on 127.0.0.1. Both connections are made once, before the timed runs.
// Prints the ratio for reference; nothing is asserted.
//
// Needs build/bin/testrelay and the openssl tool (for a throw-away CA).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <iomanip>
#include <iostream>
#include <thread>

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
    bench::registerGoodput("goodput/host-link-direct", hostLinkDirect, std::ref(session));
    bench::registerGoodput("goodput/plain-loopback-pipe", plainLoopbackPipe, std::ref(pipe));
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
    benchmark::Shutdown();
    return 0;
}
