/*
 * Two cooperating parts trace how a connection attempt starts. A sink trims each line to a
 * character limit and writes it on its own serial queue into one file, dropping the oldest whole
 * lines to stay under a byte cap. A trace formats each phase of an attempt at most once into a
 * line with elapsed milliseconds and passes it to an output such as the sink's append. A
 * thread-local pointer set by withCredentialTrace lets credential reads on that thread report to
 * the attempt's trace. CredentialReadTraceHook falls back to a single lazily created trace when no
 * attempt is in scope.
 */
#include "receiver/ConnectionStartupTrace.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>

#include "platform/AtomicFile.h"
#include "platform/Unicode.h"
#include "platform/Uuid.h"

namespace slate {

namespace {

constexpr double kMaxMilliseconds = 86'400'000;  // one day

// Whole milliseconds for the line: 0 for negative or non-finite input,
// capped at a day, fraction dropped.
std::int64_t wholeMilliseconds(double seconds) {
    // For example, 1.2345 s gives 1234, NaN gives 0, −0.5 s gives 0 and 90000 s gives the one-day
    // cap.
    if (!std::isfinite(seconds)) return 0;
    double ms = seconds * 1000;
    if (!(ms > 0)) return 0;
    return std::int64_t(std::min(ms, kMaxMilliseconds));
}

// `text` from just after its first line feed; empty when it has none, so
// what is kept always starts at a line.
std::string afterFirstLineFeed(std::string_view text) {
    // Without a line feed the whole text is a partial line, so nothing is kept.
    auto feed = text.find('\n');
    if (feed == std::string_view::npos) return {};
    return std::string(text.substr(feed + 1));
}

// The present log as far as it is kept: the whole file up to kMaxBytes,
// otherwise the whole lines of its last kKeepBytes. Empty when unreadable.
std::string readKept(const std::filesystem::path& file) {
    // Binary mode makes the measured size and the bytes read match exactly.
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    auto end = in.tellg();
    // tellg reports failure as −1.
    if (end < 0) return {};
    auto size = std::size_t(end);
    bool whole = size <= ConnectionStartupTraceSink::kMaxBytes;
    // A file over the cap is read only from its last kKeepBytes, and the partial first line of
    // that tail is cut off below.
    std::size_t start = whole ? 0 : size - ConnectionStartupTraceSink::kKeepBytes;
    std::string bytes(size - start, '\0');
    in.seekg(std::streamoff(start));
    // A failed read gives an empty text, so the next write replaces the file with just the new
    // line.
    if (!in.read(bytes.data(), std::streamsize(bytes.size()))) return {};
    return whole ? bytes : afterFirstLineFeed(bytes);
}

void writeLine(const std::filesystem::path& file, const std::string& line) {
    // The documents folder may not exist yet when the first line comes.
    std::error_code error;
    // Any folder error is ignored; the atomic write then fails and the line is lost.
    std::filesystem::create_directories(file.parent_path(), error);
    std::string kept = readKept(file);
    // When the new line would cross the cap, only whole lines from the last kKeepBytes of the old
    // content are kept.
    if (kept.size() + line.size() > ConnectionStartupTraceSink::kMaxBytes) {
        std::string_view tail(kept);
        tail = tail.substr(tail.size() > ConnectionStartupTraceSink::kKeepBytes
                               ? tail.size() - ConnectionStartupTraceSink::kKeepBytes
                               : 0);
        kept = afterFirstLineFeed(tail);
    }
    // Every line rewrites the whole file atomically, so a reader never sees a half-written line.
    kept += line;
    (void)file::writeAtomically(file, viewOf(kept), 0600);
}

// The current thread's credential trace (see withCredentialTrace).
thread_local ConnectionStartupTrace* currentTrace = nullptr;

}  // namespace

ConnectionStartupTraceSink::ConnectionStartupTraceSink(std::filesystem::path file,
                                                       std::shared_ptr<DispatchQueue> queue)
    : file_(std::move(file)), queue_(std::move(queue)) {}

std::shared_ptr<ConnectionStartupTraceSink> ConnectionStartupTraceSink::make(
    const std::filesystem::path& documents) {
    // Each sink made this way gets its own serial queue, so its lines are written one at a time,
    // in call order.
    return std::make_shared<ConnectionStartupTraceSink>(
        documents / kFileName, std::make_shared<ThreadQueue>(std::string(kQueueLabel)));
}

std::shared_ptr<ConnectionStartupTraceSink> ConnectionStartupTraceSink::discarding() {
    // Without a queue, append and flush return at once and nothing is written.
    return std::make_shared<ConnectionStartupTraceSink>(std::filesystem::path(), nullptr);
}

void ConnectionStartupTraceSink::append(std::string_view line) {
    if (!queue_) return;
    std::string cut(line);
    // The boundaries bound graphemes, so n graphemes give n + 1 entries. For example, 6 entries
    // mean 5 characters, and a cut falls at the end of the kMaxLineCharacters-th grapheme without
    // splitting one.
    auto boundaries = unicode::graphemeBoundaries(line);
    if (boundaries.empty()) {
        // Not UTF-8: cut by bytes, the best a broken line allows.
        if (cut.size() > kMaxLineCharacters) cut.resize(kMaxLineCharacters);
    } else if (boundaries.size() - 1 > kMaxLineCharacters) {
        cut.resize(boundaries[kMaxLineCharacters]);
    }
    // The line feed is added after the cut, so it is not counted as a character.
    cut.push_back('\n');
    // The path and the line are captured by value, so the work does not depend on the caller's
    // buffer.
    queue_->async([file = file_, cut = std::move(cut)] { writeLine(file, cut); });
}

void ConnectionStartupTraceSink::flush(double timeoutSeconds) {
    if (!queue_) return;
    // The promise is shared with the queued work, so that work can still run safely after flush
    // has timed out.
    auto written = std::make_shared<std::promise<void>>();
    auto done = written->get_future();
    // Work a stopped queue drops breaks the promise, which ends the wait too.
    queue_->async([written] { written->set_value(); });
    // The wait's result is ignored, so flush returns after the timeout even if earlier lines are
    // still pending. Because the queue is serial, a kept promise means every earlier line was
    // handled.
    done.wait_for(std::chrono::duration<double>(timeoutSeconds));
}

std::string_view ConnectionStartupTrace::rawValue(Phase phase) {
    switch (phase) {
        case Phase::accepted:
            return "accepted";
        case Phase::offerReceived:
            return "offer-received";
        case Phase::credentialReadStart:
            return "credential-read-start";
        case Phase::credentialReadEnd:
            return "credential-read-end";
        case Phase::proofVerified:
            return "proof-verified";
        case Phase::blockedIncumbent:
            return "adopt-block-incumbent";
        case Phase::blockedSelection:
            return "adopt-block-selection";
        case Phase::blockedRemote:
            return "adopt-block-remote-confirmed";
        case Phase::blockedDenied:
            return "adopt-block-denied-profile";
        case Phase::blockedMode:
            return "adopt-block-mode";
        case Phase::blockedNoSelection:
            return "adopt-block-no-selection";
        case Phase::blockedNoVerified:
            return "adopt-block-no-verified";
        case Phase::adopted:
            return "adopted";
        case Phase::helloQueued:
            return "hello-queued";
        case Phase::queueDelay:
            return "queue-delay";
        case Phase::keychainStart:
            return "keychain-read-start";
        case Phase::keychainEnd:
            return "keychain-read-end";
    }
    // Reached only for a value outside the listed phases.
    return "unknown";
}

std::string ConnectionStartupTrace::newAttemptID() {
    // The dashes are removed and the first 8 uppercase characters are kept as a short attempt id.
    std::string id = uuid::randomUpper();
    std::erase(id, '-');
    return id.substr(0, 8);
}

ConnectionStartupTrace::ConnectionStartupTrace(double started, Output output)
    : ConnectionStartupTrace(newAttemptID(), started, std::move(output)) {}

ConnectionStartupTrace::ConnectionStartupTrace(std::string attempt, double started, Output output)
    : attempt_(std::move(attempt)), started_(started), output_(std::move(output)) {}

void ConnectionStartupTrace::record(Phase phase, double at, std::optional<double> queueDelay) {
    {
        std::lock_guard lock(lock_);
        // Only the first record of each phase produces a line; repeats return here. The lock
        // covers only the set, so the output runs without it.
        if (!phases_.insert(phase).second) return;
    }
    // For example, started at 10.0 and recorded at 10.25 gives "elapsed-ms=250"; a non-finite time
    // gives 0.
    double elapsed = std::isfinite(at) && std::isfinite(started_) ? at - started_ : 0;
    std::string line = "startup attempt=" + attempt_ + " phase=" + std::string(rawValue(phase)) +
                       " elapsed-ms=" + std::to_string(wholeMilliseconds(elapsed)) + " scope=receiver";
    // "queue-ms" appears only for a finite delay.
    if (queueDelay && std::isfinite(*queueDelay)) {
        line += " queue-ms=" + std::to_string(wholeMilliseconds(*queueDelay));
    }
    // An empty output drops the line.
    if (output_) output_(std::move(line));
}

void ConnectionStartupTrace::withCredentialTrace(ConnectionStartupTrace& trace,
                                                 const std::function<void()>& body) {
    // The destructor restores the previous pointer even if body throws, so scopes can nest on one
    // thread.
    struct Restore {
        ConnectionStartupTrace* previous;
        ~Restore() { currentTrace = previous; }
    } restore{currentTrace};
    currentTrace = &trace;
    body();
}

ConnectionStartupTrace* ConnectionStartupTrace::currentCredentialTrace() {
    return currentTrace;
}

CredentialReadTraceHook::CredentialReadTraceHook(std::shared_ptr<const Clock> clock,
                                                 ConnectionStartupTrace::Output output)
    : clock_(std::move(clock)), output_(std::move(output)) {}

void CredentialReadTraceHook::operator()(bool started) {
    double now = clock_->uptime();
    auto phase =
        started ? ConnectionStartupTrace::Phase::keychainStart : ConnectionStartupTrace::Phase::keychainEnd;
    // A trace scoped on this thread takes precedence over the hook's own trace.
    if (auto* scoped = ConnectionStartupTrace::currentCredentialTrace()) {
        scoped->record(phase, now);
        return;
    }
    ConnectionStartupTrace* unscoped;
    {
        std::lock_guard lock(lock_);
        // The fallback trace is created once, with its own attempt id and start time. Because each
        // phase is recorded once, only the first unscoped read start and read end ever produce
        // lines.
        if (!unscoped_) unscoped_ = std::make_unique<ConnectionStartupTrace>(now, output_);
        unscoped = unscoped_.get();
    }
    unscoped->record(phase, now);  // lives as long as the hook
}

}  // namespace slate
