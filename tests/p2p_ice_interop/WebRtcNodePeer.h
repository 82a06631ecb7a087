#pragma once
// An independent WebRTC implementation from npm (node-datachannel,
// @roamhq/wrtc or werift) running tests/interop/webrtc/peer.mjs inside a
// network namespace that the test made, talking JSON lines over pipes.
// The pinned packages are installed once per build tree with the committed
// lockfile, under a file lock.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace slate::test {

// Installs the npm peers; an error text when that fails.
std::optional<std::string> prepareWebRtcPeers();

// Why the npm peers cannot run here: no root or no private network
// namespace, or their install failed. None when they can; the install is
// then done.
std::optional<std::string> webRtcPeersProblem();

// A veth pair between this process's (private) network namespace and a new
// named one: 10.77.0.1/24 here, 10.77.0.2/24 there. With `ipv6`, IPv6 is
// switched on in the new namespace and its end also has fd77::2/64, so a
// peer there gathers IPv6 candidates too. Removed on destruction.
class PeerNamespace {
public:
    explicit PeerNamespace(bool ipv6 = false);
    ~PeerNamespace();
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;
    const std::string& name() const { return name_; }
    const std::string& problem() const { return problem_; }
    bool ok() const { return problem_.empty(); }

private:
    std::string name_;
    std::string problem_;
};

// Runs one named network namespace's worth of `ip` and `nft` commands.
// Returns an error text naming the failed command.
std::optional<std::string> runSteps(const std::vector<std::vector<std::string>>& steps);

// The path of a program built into the build tree's bin folder.
std::string builtProgram(const std::string& name);

// Lower-case hex of raw bytes: a digest as the node peer reports it.
std::string hexOf(const std::string& raw);

class WebRtcNodePeer {
public:
    WebRtcNodePeer(const PeerNamespace& ns, const std::string& impl, bool offerer, const std::string& label,
                   bool trickle);
    // Any peer program speaking the same protocol, run in namespace `ns`.
    WebRtcNodePeer(const std::string& ns, std::vector<std::string> command);
    ~WebRtcNodePeer();
    WebRtcNodePeer(const WebRtcNodePeer&) = delete;
    WebRtcNodePeer& operator=(const WebRtcNodePeer&) = delete;

    bool started() const { return pid_ > 0; }
    void send(const nlohmann::json& message);
    // The next event, or none after the timeout or when the process ended.
    std::optional<nlohmann::json> next(std::chrono::milliseconds timeout);
    // The next event named `name`; others are handed to `other` (may be empty).
    std::optional<nlohmann::json> waitFor(const std::string& name, std::chrono::milliseconds timeout,
                                          const std::function<void(const nlohmann::json&)>& other = {});
    std::string errors() const;

private:
    void readLoop();

    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string errorsPath_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<nlohmann::json> events_;
    bool ended_ = false;
    std::thread reader_;
};

// Reads a node peer's events on a thread of its own: each description and
// candidate goes to `signal` on that thread, as it comes, so the connection
// under test sees them without the test's help; every other event is kept
// for waitFor().
class NodeEventPump {
public:
    NodeEventPump(WebRtcNodePeer& node, std::function<void(const nlohmann::json&)> signal);
    ~NodeEventPump();
    NodeEventPump(const NodeEventPump&) = delete;
    NodeEventPump& operator=(const NodeEventPump&) = delete;

    // Takes the first kept event named `name`, waiting for it.
    std::optional<nlohmann::json> waitFor(const std::string& name, std::chrono::milliseconds timeout);
    // The kept events not yet taken, shortened, one a line.
    std::string log();

private:
    void run();

    WebRtcNodePeer& node_;
    std::function<void(const nlohmann::json&)> signal_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<nlohmann::json> events_;
    std::atomic<bool> stop_{false};
    // Last: it starts once everything it uses exists, and is joined first.
    std::thread thread_;
};

}  // namespace slate::test
