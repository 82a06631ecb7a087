#pragma once
// What the goodput benchmarks share: the test relay with a throw-away CA for
// the whole run, a byte counter that one thread waits on, and a reporter that
// keeps each benchmark's throughput for the ratio printed after the table.
//
// Needs build/bin/testrelay and the openssl tool.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace slate::bench {

// The CA, the relay's certificate and the relay process, for the whole run.
struct RelayRig {
    std::filesystem::path dir;
    pid_t relay = -1;
    std::uint16_t port = 0;        // media rooms
    std::uint16_t signalPort = 0;  // signalling rooms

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
            if (std::regex_search(text, match, std::regex("media=(\\d+) signal=(\\d+)"))) {
                port = std::uint16_t(std::stoi(match[1]));
                signalPort = std::uint16_t(std::stoi(match[2]));
            }
        }
        return port != 0;
    }
    ~RelayRig() {
        if (relay > 0) {
            ::kill(relay, SIGTERM);
            ::waitpid(relay, nullptr, 0);
        }
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path ca() const { return dir / "ca.pem"; }
};

inline RelayRig& rig() {
    static RelayRig instance;
    return instance;
}

// Starts the run's relay (with SIGPIPE ignored, as the program does); says
// why on standard error when it cannot.
inline bool startRelay() {
    ::signal(SIGPIPE, SIG_IGN);
    if (rig().start()) return true;
    std::fprintf(stderr, "cannot start the test relay (build/bin/testrelay) or make certificates (openssl)\n");
    return false;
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
    std::size_t current() {
        std::lock_guard lock(mutex);
        return value;
    }
    // As waitAtLeast, giving up after `seconds`; false then.
    bool waitAtLeast(std::size_t n, double seconds) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return value >= n; });
    }
};

class ThroughputReporter : public benchmark::ConsoleReporter {
public:
    ThroughputReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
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

// Registers a goodput benchmark: real time, repeated, so that runs compare
// by their medians.
template <class... Args>
void registerGoodput(const char* name, Args&&... args) {
    benchmark::RegisterBenchmark(name, std::forward<Args>(args)...)->UseRealTime()->MinTime(1)->Repetitions(7);
}

// Runs the registered benchmarks interleaved at random, so the machine's other
// work weighs on each alike, reporting to `reporter`. False on arguments the
// library does not know.
inline bool runInterleaved(int argc, char** argv, ThroughputReporter& reporter) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return true;
}

}  // namespace slate::bench
