// Goodput of the relay client pair through the test relay on loopback,
// against the same bytes through a plain TLS pipe with the same relay in the
// middle (two TLS connections that say hello and wait for the ready line,
// then write raw bytes). Both move 64 KiB application writes with at most
// 1 MiB outstanding, from the mac end to the ipad end. Prints the ratio
// (the aim is at least 0.8).
//
// Needs build/bin/testrelay and the openssl tool (for a throw-away CA).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "pairing/RelayInvitation.h"
#include "platform/DispatchQueue.h"
#include "platform/net/TlsConnection.h"
#include "relay/SecureRelayClient.h"

extern char** environ;

namespace slate {
namespace {

constexpr std::size_t kWrite = 64 * 1024;
constexpr std::size_t kWindow = 1024 * 1024;  // bytes outstanding, as the client's cap
constexpr std::size_t kPerIteration = 64 * 1024 * 1024;

// The CA, the relay's certificate and the relay process, for the whole run.
struct Rig {
    std::filesystem::path dir;
    pid_t relay = -1;
    std::uint16_t port = 0;

    bool start() {
        char pattern[] = "/tmp/relay-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return false;
        dir = pattern;
        const std::string d = dir.string();
        const std::string make =
            "cd '" + d +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=ca "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout ca.key -out "
            "ca.pem && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=relay "
            "-keyout relay.key -out relay.csr && echo subjectAltName=IP:127.0.0.1 > ext && openssl x509 -req "
            "-days 1 -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile ext -out relay.pem";
        if (std::system((make + " > openssl.log 2>&1").c_str()) != 0) return false;

        const std::string out = d + "/relay.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string program = std::string(SLATE_BINARY_DIR) + "/bin/testrelay";
        std::string cert = d + "/relay.pem", key = d + "/relay.key";
        char* argv[] = {program.data(), const_cast<char*>("--cert"), cert.data(), const_cast<char*>("--key"),
                        key.data(), nullptr};
        const bool spawned = ::posix_spawn(&relay, program.c_str(), &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (!spawned) return false;
        for (int i = 0; i < 100 && port == 0; ++i) {
            ::usleep(50'000);
            std::ifstream in(out);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            std::smatch match;
            if (std::regex_search(text, match, std::regex("media=(\\d+)"))) port = std::uint16_t(std::stoi(match[1]));
        }
        return port != 0;
    }
    ~Rig() {
        if (relay > 0) {
            ::kill(relay, SIGTERM);
            ::waitpid(relay, nullptr, 0);
        }
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path ca() const { return dir / "ca.pem"; }
};

Rig& rig() {
    static Rig instance;
    return instance;
}

// A counter that one thread waits on while callbacks move it.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t value = 0;
    void add(std::size_t n) {
        std::lock_guard lock(mutex);
        value += n;
        changed.notify_all();
    }
    void waitAtLeast(std::size_t n) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return value >= n; });
    }
};

void relayClients(benchmark::State& state) {
    auto invitation = *RelayInvitation::generate("127.0.0.1", rig().port);
    // Each end calls back on a queue of its own, as the two ends of a room
    // do on their two machines (and as the plain pipe's ends do).
    auto macCallbacks = std::make_shared<ThreadQueue>("bench.mac.cb");
    auto ipadCallbacks = std::make_shared<ThreadQueue>("bench.ipad.cb");
    SecureRelayClientOptions options;
    options.extraCaFile = rig().ca();
    auto mac = SecureRelayClient::create(RelayRole::mac, invitation, macCallbacks, options);
    auto ipad = SecureRelayClient::create(RelayRole::ipad, invitation, ipadCallbacks, options);
    Progress ready, received, acknowledged;
    mac->onReady = [&] { ready.add(1); };
    ipad->onReady = [&] { ready.add(1); };
    ipad->onData = [&](Bytes data) { received.add(data.size()); };
    mac->start();
    ipad->start();
    ready.waitAtLeast(2);

    const Bytes chunk(kWrite, 0x5a);
    std::size_t total = 0;
    for (auto _ : state) {
        std::size_t written = 0;
        while (written < kPerIteration) {
            const std::size_t after = total + written + kWrite;  // acknowledged bytes once this one is
            acknowledged.waitAtLeast(after > kWindow ? after - kWindow : 0);
            mac->sendPlainData(chunk, [&](std::optional<RelayClientError> error) {
                if (error) {
                    std::cerr << "send failed: " << errorCode(*error) << std::endl;
                    std::abort();
                }
                acknowledged.add(kWrite);
            });
            written += kWrite;
        }
        total += kPerIteration;
        received.waitAtLeast(total);
        acknowledged.waitAtLeast(total);
    }
    state.SetBytesProcessed(std::int64_t(total));
    mac->stop();
    ipad->stop();
    macCallbacks->sync([] {});
    ipadCallbacks->sync([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The callbacks point at this function's locals: the queues stop before
    // they go, and whatever the clients still report is dropped.
    macCallbacks->stop();
    ipadCallbacks->stop();
}

// The same relay room, with raw bytes on the TLS connections after the
// ready line: what the transport itself can carry.
void plainTlsPipe(benchmark::State& state) {
    auto invitation = *RelayInvitation::generate("127.0.0.1", rig().port);
    ThreadQueue macQueue("bench.mac"), ipadQueue("bench.ipad");
    net::TlsParameters parameters;
    parameters.extraCaFile = rig().ca();
    auto mac = net::TlsConnection::connect("127.0.0.1", rig().port, parameters);
    auto ipad = net::TlsConnection::connect("127.0.0.1", rig().port, parameters);
    mac->start(macQueue);
    ipad->start(ipadQueue);
    Progress ready, received, acknowledged;
    for (auto& [connection, role] : {std::pair{mac, "mac"}, std::pair{ipad, "ipad"}}) {
        const std::string hello = nlohmann::json{{"v", 1}, {"room", invitation.room()}, {"role", role}}.dump() + "\n";
        connection->send(Bytes(hello.begin(), hello.end()));
        connection->receive(6, 6, [&](Bytes, bool, const std::optional<net::NetError>&) { ready.add(1); });
    }
    ready.waitAtLeast(2);

    std::function<void()> readMore = [&] {
        ipad->receive(1, 65557, [&](Bytes data, bool, const std::optional<net::NetError>& error) {
            if (error) return;
            received.add(data.size());
            readMore();
        });
    };
    readMore();

    const Bytes chunk(kWrite, 0x5a);
    std::size_t total = 0;
    for (auto _ : state) {
        std::size_t written = 0;
        while (written < kPerIteration) {
            const std::size_t after = total + written + kWrite;  // acknowledged bytes once this one is
            acknowledged.waitAtLeast(after > kWindow ? after - kWindow : 0);
            mac->send(chunk, [&](const std::optional<net::NetError>& error) {
                if (error) std::abort();
                acknowledged.add(kWrite);
            });
            written += kWrite;
        }
        total += kPerIteration;
        received.waitAtLeast(total);
        acknowledged.waitAtLeast(total);
    }
    state.SetBytesProcessed(std::int64_t(total));
    mac->cancel();
    ipad->cancel();
    macQueue.sync([] {});
    ipadQueue.sync([] {});
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) throughput[run.benchmark_name()] = it->second.value;
        }
    }
    // The median of the repetitions when there are several, else the run.
    double of(const std::string& name) const {
        for (const auto& [key, value] : throughput) {
            if (key.rfind(name, 0) == 0 && key.size() > 7 && key.substr(key.size() - 7) == "_median") return value;
        }
        for (const auto& [key, value] : throughput) {
            if (key.rfind(name, 0) == 0 && key.find("_mean") == std::string::npos &&
                key.find("_stddev") == std::string::npos && key.find("_cv") == std::string::npos)
                return value;
        }
        return 0;
    }
    std::map<std::string, double> throughput;
};

}  // namespace
}  // namespace slate

int main(int argc, char** argv) {
    using namespace slate;
    ::signal(SIGPIPE, SIG_IGN);
    if (!rig().start()) {
        std::cerr << "cannot start the test relay (build/bin/testrelay) or make certificates (openssl)\n";
        return 1;
    }
    // Repeated and interleaved at random, compared by their medians: the
    // machine's other work then weighs on both alike.
    benchmark::RegisterBenchmark("goodput/relay-clients", relayClients)->UseRealTime()->MinTime(1)->Repetitions(7);
    benchmark::RegisterBenchmark("goodput/plain-tls-pipe", plainTlsPipe)->UseRealTime()->MinTime(1)->Repetitions(7);
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.of("goodput/relay-clients");
    const double plain = reporter.of("goodput/plain-tls-pipe");
    if (ours > 0 && plain > 0) {
        std::cout << "\nRelay client goodput as a share of a plain TLS pipe through the same relay: " << std::fixed
                  << std::setprecision(3) << ours / plain << " (medians: clients " << std::setprecision(0) << ours / 1e6
                  << " MB/s, plain " << plain / 1e6 << " MB/s; goal >= 0.8)\n"
                  << std::flush;
    }
    benchmark::Shutdown();
    return 0;
}
