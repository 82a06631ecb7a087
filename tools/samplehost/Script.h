#pragma once
// A scripted host: a file of JSON lines, run over the host link once the
// session is up (after the host's "welcome" and state announcement).
//
//   {"after": S, "send": {...}}           sends the control message as one
//                                         host link frame
//   {"after": S, "sendBase64": "..."}     sends the decoded bytes as one
//                                         frame's payload ("CAM1", "LAV1"...)
//   {"after": S, "sendRawBase64": "..."}  writes the decoded bytes to the
//                                         link as they are, with no frame
//                                         length (a host that breaks framing)
//   {"expect": "TYPE", "within": S}       fails the run unless the receiver
//                                         sends a control message of that
//                                         type within S seconds
//
// "after" counts from the moment the previous line finished (its frame was
// sent or its expectation met), the first line from the start of the
// session; it defaults to 0. An expectation is met by a message received at
// any time since the previous expectation was met (or since the session
// began), so a reply that overtakes the script still counts, and each
// received message meets at most one expectation. Empty lines are skipped.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"

namespace samplehost {

struct ScriptStep {
    enum class Kind { send, expect };
    Kind kind = Kind::send;
    int line = 0;  // 1-based line in the file
    std::chrono::duration<double> after{0};
    slate::Bytes payload;    // send: the payload, without its frame length
    bool unframed = false;   // send: payload goes out without a frame length
    std::string what;        // send: the message type or "raw N bytes"
    std::string expectType;  // expect
    std::chrono::duration<double> within{0};
};

// Reads and checks the whole script; a message naming the line on failure.
std::expected<std::vector<ScriptStep>, std::string> loadScript(const std::filesystem::path& path);

class ScriptRunner {
public:
    using Clock = std::chrono::steady_clock;
    // Sends one payload as a host link frame (or, unframed, as bare bytes);
    // false when the link failed.
    using Send = std::function<bool(const slate::Bytes& payload, const std::string& what, bool unframed)>;

    explicit ScriptRunner(std::vector<ScriptStep> steps) : steps_(std::move(steps)) {}

    void start(Clock::time_point now);
    bool started() const { return started_; }
    bool done() const { return next_ >= steps_.size() || failed(); }
    bool failed() const { return !failure_.empty(); }

    // Runs every step that is due: sends what is due, and checks the
    // current expectation against the control types received so far.
    // False once the script has failed.
    bool advance(Clock::time_point now, const std::vector<std::string>& controlReceived, const Send& send);
    // When the runner next needs to look again (a send falling due or an
    // expectation running out); none when done or not started.
    std::optional<Clock::time_point> nextWake() const;

    // Ends a script that could not finish (the link went down, the run ended).
    void abandon(const std::string& why);

    // {"lines", "completed", "result": "ok" | "failed" | "not started", "failure"}
    nlohmann::json report() const;

private:
    Clock::time_point dueTime() const;

    std::vector<ScriptStep> steps_;
    std::size_t next_ = 0;
    bool started_ = false;
    Clock::time_point stepStart_{};   // when the previous line finished
    std::size_t receivedCursor_ = 0;  // control messages already used by an expectation
    std::string failure_;
};

}  // namespace samplehost
