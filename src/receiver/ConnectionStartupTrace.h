#pragma once
// The connection start-up trace: one text line per start-up phase of a
// connection attempt, with the milliseconds since the attempt began, in
// "connection-startup.log":
//
//   startup attempt=1a2b3c4d phase=hello-queued elapsed-ms=42 scope=receiver
//
// A trace writes each phase at most once. Lines go to the sink, which does
// all file work on its own serial queue "connection.startup.trace" and keeps
// the log under 64 KiB by dropping its older part; file errors are ignored.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"

namespace slate {

class ConnectionStartupTraceSink {
public:
    static constexpr std::string_view kFileName = "connection-startup.log";
    static constexpr std::string_view kQueueLabel = "connection.startup.trace";
    static constexpr std::size_t kMaxLineCharacters = 512;
    static constexpr std::size_t kMaxBytes = 65536;
    static constexpr std::size_t kKeepBytes = 32768;

    // File work runs on `queue`; the queued work holds only values, so the
    // sink may go away before it runs.
    ConnectionStartupTraceSink(std::filesystem::path file, std::shared_ptr<DispatchQueue> queue);
    // The program's sink: the log in `documents`, on a queue of its own.
    static std::shared_ptr<ConnectionStartupTraceSink> make(const std::filesystem::path& documents);
    // A sink that drops every line (a receiver that only answers queries
    // and must leave the data folder as it found it).
    static std::shared_ptr<ConnectionStartupTraceSink> discarding();

    // Returns at once: the line is cut to its first 512 characters here and
    // written later on the queue.
    void append(std::string_view line);
    // Waits until the lines appended before the call are in the file, for at
    // most `timeoutSeconds` (the program's last lines at exit). Never from
    // the sink's own queue.
    void flush(double timeoutSeconds);

    const std::filesystem::path& file() const { return file_; }

private:
    const std::filesystem::path file_;
    const std::shared_ptr<DispatchQueue> queue_;  // null: lines are dropped
};

class ConnectionStartupTrace {
public:
    enum class Phase {
        accepted,
        offerReceived,
        credentialReadStart,
        credentialReadEnd,
        proofVerified,
        blockedIncumbent,
        blockedSelection,
        blockedRemote,
        blockedDenied,
        blockedMode,
        blockedNoSelection,
        blockedNoVerified,
        adopted,
        helloQueued,
        queueDelay,
        keychainStart,
        keychainEnd,
    };
    static constexpr std::array<Phase, 17> kAllPhases = {
        Phase::accepted,      Phase::offerReceived,    Phase::credentialReadStart, Phase::credentialReadEnd,
        Phase::proofVerified, Phase::blockedIncumbent, Phase::blockedSelection,    Phase::blockedRemote,
        Phase::blockedDenied, Phase::blockedMode,      Phase::blockedNoSelection,  Phase::blockedNoVerified,
        Phase::adopted,       Phase::helloQueued,      Phase::queueDelay,          Phase::keychainStart,
        Phase::keychainEnd,
    };
    // The text written in the line.
    static std::string_view rawValue(Phase phase);

    using Output = std::function<void(std::string line)>;

    // A trace of an attempt that began at `started` (uptime seconds), with a
    // fresh attempt identifier.
    ConnectionStartupTrace(double started, Output output);
    ConnectionStartupTrace(std::string attempt, double started, Output output);

    ConnectionStartupTrace(const ConnectionStartupTrace&) = delete;
    ConnectionStartupTrace& operator=(const ConnectionStartupTrace&) = delete;

    // Writes the phase's line, the first time only. `at` is uptime seconds.
    void record(Phase phase, double at, std::optional<double> queueDelay = std::nullopt);

    const std::string& attempt() const { return attempt_; }
    double started() const { return started_; }

    // A new attempt identifier: the first 8 characters of a UUID without "-".
    static std::string newAttemptID();

    // Runs `body` with `trace` as this thread's credential trace, then puts
    // back whatever was there before. `trace` outlives the call.
    static void withCredentialTrace(ConnectionStartupTrace& trace, const std::function<void()>& body);
    // This thread's credential trace, or null outside withCredentialTrace.
    static ConnectionStartupTrace* currentCredentialTrace();

private:
    const std::string attempt_;
    const double started_;
    const Output output_;
    std::mutex lock_;
    std::set<Phase> phases_;  // guarded by lock_
};

// The timing hook of the relay credential store: records the start and end
// of each secret-store read on the current thread's credential trace or,
// outside one, on an unscoped trace made on first use.
class CredentialReadTraceHook {
public:
    CredentialReadTraceHook(std::shared_ptr<const Clock> clock, ConnectionStartupTrace::Output output);

    // `started`: true just before a read, false just after it.
    void operator()(bool started);

private:
    const std::shared_ptr<const Clock> clock_;
    const ConnectionStartupTrace::Output output_;
    std::mutex lock_;
    std::unique_ptr<ConnectionStartupTrace> unscoped_;  // guarded by lock_; made once
};

}  // namespace slate
