/*
 * Runs external programs for network-namespace tests. runSteps executes command lists without a
 * shell and reports the first failure with the tail of its output. PeerNamespace creates a
 * namespace joined to the caller by a veth and waits until the link is running. WebRtcNodePeer
 * starts a command inside a namespace through `ip netns exec`, writes JSON lines to its stdin, and
 * has a reader thread queue each JSON line from its stdout in events_ under mutex_ for next and
 * waitFor. NodeEventPump sits on a peer, handing descriptions and candidates to a callback and
 * keeping the other events. The Node peers are installed at most once per process with npm ci.
 */
#include "WebRtcNodePeer.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/NetworkIsolation.h"

// The spawns pass environ so children inherit the test's environment, including PATH.
extern char** environ;

namespace slate::test {
namespace fs = std::filesystem;
namespace {

const fs::path kSourceDir = fs::path(SLATE_SOURCE_DIR) / "tests" / "interop" / "webrtc";
const fs::path kInstallDir = fs::path(SLATE_BINARY_DIR) / "webrtc-interop";

// A file that cannot be opened gives an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Keeps only the last `length` characters, marked by "...". A 10000-character log gives "..." plus
// its final 8000 characters.
std::string tail(const std::string& text, std::size_t length = 8000) {
    return text.size() <= length ? text : "..." + text.substr(text.size() - length);
}

// Runs npm in the network namespace the program started in, so that it can
// reach the registry while the tests stay in their private namespace.
int runInOriginalNetwork(const std::vector<std::string>& argv, const fs::path& log, const fs::path& cwd) {
    // originalNetwork is a descriptor of the starting namespace; a negative value leaves the child
    // where it is. fork is used here because setns must run in the child before exec.
    const int ns = isolation().originalNetwork;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = fork();
    if (pid == 0) {
        // A failed namespace switch or chdir exits with 126 and a failed exec with 127, so the
        // parent sees a non-zero status.
        if (ns >= 0 && setns(ns, CLONE_NEWNET) != 0) _exit(126);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        int null = ::open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    ::close(out);
    if (pid < 0) return -1;
    int status = 0;
    // Retries waitpid on EINTR and returns -1 on any other error. A child killed by a signal is
    // reported as 128.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs a program from PATH without a shell; output to `log`.
int run(const std::vector<std::string>& argv, const fs::path& log, const fs::path& cwd = {}) {
    // posix_spawnp searches PATH. stdin comes from /dev/null, and stderr is duplicated onto the
    // same appended log as stdout.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The chdir action is a non-portable glibc extension and is added only when a directory is
    // given.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// An exclusive flock on .lock serialises concurrent installs from several test processes. The
// Unlock guard closes the descriptor, which releases the lock on every return path.
std::optional<std::string> install() {
    std::error_code ec;
    fs::create_directories(kInstallDir, ec);
    int lock = ::open((kInstallDir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return "cannot open the install lock";
    flock(lock, LOCK_EX);
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    // The peer program sits beside its node_modules so that its imports
    // resolve there; nothing is installed into the source tree.
    fs::copy_file(kSourceDir / "peer.mjs", kInstallDir / "peer.mjs", fs::copy_options::overwrite_existing, ec);
    const std::string wanted = readFile(kSourceDir / "package-lock.json");
    // Skips npm ci when the installed lock file equals the source one and node_modules holds the
    // lock file npm ci leaves behind.
    if (readFile(kInstallDir / "package-lock.json") == wanted &&
        fs::exists(kInstallDir / "node_modules" / ".package-lock.json"))
        return std::nullopt;
    fs::copy_file(kSourceDir / "package.json", kInstallDir / "package.json", fs::copy_options::overwrite_existing, ec);
    fs::copy_file(kSourceDir / "package-lock.json", kInstallDir / "package-lock.json",
                  fs::copy_options::overwrite_existing, ec);
    const fs::path log = kInstallDir / "npm-ci.log";
    fs::remove(log, ec);
    int status = runInOriginalNetwork({"npm", "ci", "--no-audit", "--no-fund"}, log, kInstallDir);
    if (status != 0) {
        // Removing the installed lock makes the next install's comparison fail, so npm ci runs
        // again.
        fs::remove(kInstallDir / "package-lock.json", ec);
        return "npm ci of the WebRTC interoperability peers failed (status " + std::to_string(status) +
               "): " + tail(readFile(log));
    }
    return std::nullopt;
}

// One counter is shared by namespace names and error-file names, so both keep increasing within
// the process.
std::atomic<int> namespaceCounter{0};

}  // namespace

// Each step's log is removed first, so a failure report shows only that step's output. The log is
// named after the pid, so processes keep separate files. Stops at the first step with a non-zero
// status, including -1 when the spawn failed. Returns nullopt when every step succeeded, which
// includes an empty list.
std::optional<std::string> runSteps(const std::vector<std::vector<std::string>>& steps) {
    const fs::path log = fs::temp_directory_path() / ("steps-" + std::to_string(getpid()) + ".log");
    std::optional<std::string> problem;
    for (const auto& step : steps) {
        std::error_code ec;
        fs::remove(log, ec);
        if (run(step, log) != 0) {
            std::string text;
            for (const auto& s : step) text += s + " ";
            problem = "'" + text + "' failed: " + tail(readFile(log));
            break;
        }
    }
    std::error_code ec;
    fs::remove(log, ec);
    return problem;
}

std::string builtProgram(const std::string& name) { return (fs::path(SLATE_BINARY_DIR) / "bin" / name).string(); }

// call_once stores the first result, success or failure, and every later call in the process
// returns that same result without retrying.
std::optional<std::string> prepareWebRtcPeers() {
    static std::once_flag once;
    static std::optional<std::string> result;
    std::call_once(once, [] { result = install(); });
    return result;
}

// Checks the privileges before any install, so an unprivileged run reports that and never runs
// npm.
std::optional<std::string> webRtcPeersProblem() {
    const auto& iso = isolation();
    if (!(iso.privateNetwork && iso.realRoot))
        return "needs root and a private network namespace: " + iso.problem;
    return prepareWebRtcPeers();
}

PeerNamespace::PeerNamespace(bool ipv6) {
    name_ = "slice-" + std::to_string(getpid()) + "-" + std::to_string(namespaceCounter++);
    const fs::path log = fs::temp_directory_path() / (name_ + ".log");
    const std::string host = "icev" + std::to_string(namespaceCounter.load());
    const auto sysctl = [this](const std::string& setting) {
        return std::vector<std::string>{"ip", "netns", "exec", name_, "sysctl", "-qw", setting};
    };
    std::vector<std::vector<std::string>> steps = {{"ip", "netns", "add", name_}};
    // Before the veth exists, so that its end there starts with IPv6 on.
    if (ipv6) {
        steps.push_back(sysctl("net.ipv6.conf.all.disable_ipv6=0"));
        steps.push_back(sysctl("net.ipv6.conf.default.disable_ipv6=0"));
    }
    steps.insert(steps.end(),
                 {
                     {"ip", "link", "add", host, "type", "veth", "peer", "name", "icepeer", "netns", name_},
                     {"ip", "addr", "add", "10.77.0.1/24", "dev", host},
                     {"ip", "link", "set", host, "up"},
                     {"ip", "-n", name_, "addr", "add", "10.77.0.2/24", "dev", "icepeer"},
                     {"ip", "-n", name_, "link", "set", "icepeer", "up"},
                     {"ip", "-n", name_, "link", "set", "lo", "up"},
                 });
    // The per-interface setting can only be written after icepeer exists, so it comes after the
    // veth steps.
    if (ipv6) {
        steps.push_back(sysctl("net.ipv6.conf.icepeer.disable_ipv6=0"));
        // No duplicate address detection: the address is usable at once.
        steps.push_back({"ip", "-n", name_, "addr", "add", "fd77::2/64", "dev", "icepeer", "nodad"});
    }
    // Unlike runSteps, the log is not cleared between steps, so the tail on failure can include
    // earlier steps' output.
    for (const auto& step : steps) {
        if (run(step, log) != 0) {
            std::string text;
            for (const auto& s : step) text += s + " ";
            problem_ = "'" + text + "' failed: " + tail(readFile(log));
            break;
        }
    }
    std::error_code ec;
    fs::remove(log, ec);
    // Node lists only interfaces that are running, and a veth runs once both
    // ends are up and the carrier is seen; wait for that so a peer that
    // gathers at start-up finds its address.
    if (problem_.empty()) {
        // The carrier is shared by both ends, so our end running means the
        // peer's end runs too.
        bool up = false;
        // The socket serves only for the SIOCGIFFLAGS query. 500 tries 10 ms apart give up after
        // about 5 s.
        int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (int i = 0; i < 500 && !up && probe >= 0; ++i) {
            ifreq request{};
            // The zero-initialised ifreq plus copying at most IFNAMSIZ - 1 characters keeps the
            // name terminated.
            std::strncpy(request.ifr_name, host.c_str(), IFNAMSIZ - 1);
            up = ::ioctl(probe, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (probe >= 0) ::close(probe);
        if (!up) problem_ = "the veth pair did not come up";
    }
}

// Deleting the namespace also removes its veth end, and with it the pair. A failure is ignored,
// and the log is discarded.
PeerNamespace::~PeerNamespace() {
    const fs::path log = fs::temp_directory_path() / (name_ + ".del.log");
    run({"ip", "netns", "del", name_}, log);
    std::error_code ec;
    fs::remove(log, ec);
}

// Delegates to the command constructor with node running peer.mjs from the install directory.
// Trickle is passed as "1" or "0".
WebRtcNodePeer::WebRtcNodePeer(const PeerNamespace& ns, const std::string& impl, bool offerer,
                               const std::string& label, bool trickle)
    : WebRtcNodePeer(ns.name(), {"node", (kInstallDir / "peer.mjs").string(), "--impl", impl, "--role",
                                 offerer ? "offer" : "answer", "--label", label, "--trickle", trickle ? "1" : "0"}) {}

// Both pipes are close-on-exec, so in the child only the copies moved onto stdin and stdout
// survive exec. stderr goes to a truncated per-peer file named from the namespace and the counter.
// pid_ is set only when the spawn succeeds, but the reader thread starts either way.
WebRtcNodePeer::WebRtcNodePeer(const std::string& ns, std::vector<std::string> command) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    errorsPath_ = (fs::temp_directory_path() / (ns + "-" + std::to_string(namespaceCounter++) + ".err")).string();
    std::vector<std::string> argv = {"ip", "netns", "exec", ns};
    argv.insert(argv.end(), command.begin(), command.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ip", &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    reader_ = std::thread([this] { readLoop(); });
}

// After stdin closes, the child has up to 50 × 20 ms, about 1 s, to exit on its own. After that it
// is killed and reaped. The reader is joined only after this, when its read returns 0.
WebRtcNodePeer::~WebRtcNodePeer() {
    if (in_ >= 0) ::close(in_);  // end of input makes the peer exit
    if (pid_ > 0) {
        for (int i = 0; i < 50; ++i) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
    std::error_code ec;
    fs::remove(errorsPath_, ec);
}

// Appends raw reads to a buffer and cuts complete lines at '\n', so a line split across reads is
// rebuilt. A trailing part without a newline waits for the next read. Lines that are not JSON are
// skipped, because parse without exceptions returns a discarded value. At end of file or a read
// error, ended_ is set so next() stops waiting.
void WebRtcNodePeer::readLoop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t at;
        while ((at = buffer.find('\n')) != std::string::npos) {
            auto line = buffer.substr(0, at);
            buffer.erase(0, at + 1);
            auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_discarded()) continue;
            {
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(event));
            }
            changed_.notify_all();
        }
    }
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

// Each message is one JSON line. The loop covers partial writes, and a failed write silently drops
// the rest of the line.
void WebRtcNodePeer::send(const nlohmann::json& message) {
    std::string line = message.dump() + "\n";
    size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(in_, line.data() + written, line.size() - written);
        if (n <= 0) return;
        written += static_cast<size_t>(n);
    }
}

// Returns nullopt on timeout and also once the stream has ended and the queue is empty. Events
// queued before the end are still handed out first.
std::optional<nlohmann::json> WebRtcNodePeer::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !events_.empty() || ended_; })) return std::nullopt;
    if (events_.empty()) return std::nullopt;
    auto event = std::move(events_.front());
    events_.pop_front();
    return event;
}

// Consumes events until one named `name` arrives. Events that don't match go to `other` when it is
// given and are then dropped. The remaining time is recomputed on each turn, so the total wait
// stays within timeout.
std::optional<nlohmann::json> WebRtcNodePeer::waitFor(const std::string& name, std::chrono::milliseconds timeout,
                                                      const std::function<void(const nlohmann::json&)>& other) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto event = next(left);
        if (!event) return std::nullopt;
        if (event->value("event", "") == name) return event;
        if (other) other(*event);
    }
}

// Returns the last 8000 characters of the child's stderr file.
std::string WebRtcNodePeer::errors() const { return tail(readFile(errorsPath_)); }

// Writes two lowercase hex digits per byte, high nibble first, so the byte 0xA5 becomes "a5".
// Empty input gives an empty string.
std::string hexOf(const std::string& raw) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The thread starts inside the constructor, so run begins polling the node at once.
NodeEventPump::NodeEventPump(WebRtcNodePeer& node, std::function<void(const nlohmann::json&)> signal)
    : node_(node), signal_(std::move(signal)), thread_([this] { run(); }) {}

// run notices stop_ within about one 100 ms poll, and then the thread is joined.
NodeEventPump::~NodeEventPump() {
    stop_ = true;
    thread_.join();
}

// Unlike Relay's waitFor, a matching event is erased. Each event satisfies only one wait, and
// waiting twice for the same name needs two events.
std::optional<nlohmann::json> NodeEventPump::waitFor(const std::string& name,
                                                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    changed_.wait_for(lock, timeout, [&] {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (it->value("event", "") == name) {
                found = *it;
                events_.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

// Dumps the events not yet consumed, each cut to 300 characters, for failure messages.
std::string NodeEventPump::log() {
    std::lock_guard lock(mutex_);
    std::string s;
    for (auto& e : events_) s += e.dump().substr(0, 300) + "\n";
    return s;
}

// Descriptions and candidates go only to signal_, which is called on this thread without holding
// mutex_. They are never stored, so waitFor cannot find them.
void NodeEventPump::run() {
    while (!stop_) {
        auto event = node_.next(std::chrono::milliseconds(100));
        if (!event) continue;
        const std::string kind = event->value("event", "");
        if (kind == "description" || kind == "candidate") {
            signal_(*event);
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            events_.push_back(*event);
        }
        changed_.notify_all();
    }
}

}  // namespace slate::test
