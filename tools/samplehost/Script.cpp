/*
 * Parses a script of JSON lines into ScriptSteps and runs them against the clock and the list of
 * received control types. loadScript checks every line before any step can run. ScriptRunner does
 * nothing until start is called. advance then takes the steps in order, and each step's clock
 * restarts when the previous step finished. nextWake tells the caller when advance is next worth
 * calling, and report summarises how far the run got.
 */
#include "Script.h"

#include <cmath>
#include <fstream>

#include "platform/Encoding.h"

namespace samplehost {
namespace {

using Seconds = std::chrono::duration<double>;

// A time in seconds: a finite number, not negative.
std::expected<Seconds, std::string> seconds(const nlohmann::json& line, const char* key, double fallback) {
    // A missing key gives the fallback; a present key must be a finite, non-negative number, or
    // the line is refused.
    const auto found = line.find(key);
    if (found == line.end()) return Seconds(fallback);
    if (!found->is_number() || !std::isfinite(found->get<double>()) || found->get<double>() < 0) {
        return std::unexpected(std::string("\"") + key + "\" wants a number of seconds");
    }
    return Seconds(found->get<double>());
}

std::expected<ScriptStep, std::string> parseLine(const std::string& text, int number) {
    // Parsing without exceptions turns malformed text into a value that is not an object, so it
    // gets the same error as a non-object line.
    const auto line = nlohmann::json::parse(text, nullptr, false);
    if (!line.is_object()) return std::unexpected("not a JSON object");
    ScriptStep step;
    step.line = number;
    const bool send = line.contains("send"), raw = line.contains("sendBase64"),
               unframed = line.contains("sendRawBase64"), expect = line.contains("expect");
    // The flags are summed, so a line with both "send" and "expect" gives 2 and a line with
    // neither gives 0; both are refused.
    if (send + raw + unframed + expect != 1)
        return std::unexpected("wants exactly one of \"send\", \"sendBase64\", \"sendRawBase64\", \"expect\"");

    if (expect) {
        if (!line["expect"].is_string() || line["expect"].get<std::string>().empty()) {
            return std::unexpected("\"expect\" wants a message type");
        }
        if (line.contains("after")) return std::unexpected("\"expect\" takes \"within\", not \"after\"");
        // An expectation with no "within" waits 5 seconds.
        auto within = seconds(line, "within", 5);
        if (!within) return std::unexpected(within.error());
        step.kind = ScriptStep::Kind::expect;
        step.expectType = line["expect"].get<std::string>();
        step.within = *within;
        return step;
    }

    auto after = seconds(line, "after", 0);
    if (!after) return std::unexpected(after.error());
    step.after = *after;
    if (send) {
        const auto& message = line["send"];
        if (!message.is_object()) return std::unexpected("\"send\" wants a JSON object");
        // The message is dumped again in compact form, so the payload is this text, not the line's
        // own spacing.
        const std::string json = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        step.payload = slate::toBytes(json);
        const auto type = message.find("type");
        step.what = type != message.end() && type->is_string() ? type->get<std::string>() : "untyped message";
    } else {
        const char* key = unframed ? "sendRawBase64" : "sendBase64";
        if (!line[key].is_string()) return std::unexpected(std::string("\"") + key + "\" wants a base64 string");
        auto bytes = slate::encoding::fromBase64(line[key].get<std::string>());
        // Undecodable base64 and base64 that decodes to nothing are both refused.
        if (!bytes || bytes->empty())
            return std::unexpected(std::string("\"") + key + "\" is not standard base64 of at least one byte");
        step.payload = std::move(*bytes);
        step.unframed = unframed;
        step.what = (unframed ? "unframed " : "raw ") + std::to_string(step.payload.size()) + " bytes";
    }
    return step;
}

}  // namespace

std::expected<std::vector<ScriptStep>, std::string> loadScript(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::unexpected("cannot read script " + path.string());
    std::vector<ScriptStep> steps;
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        // Blank lines are skipped but still counted, so error messages name the file's real line.
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto step = parseLine(text, number);
        if (!step) return std::unexpected(path.string() + ":" + std::to_string(number) + ": " + step.error());
        steps.push_back(std::move(*step));
    }
    // bad() tells a read error apart from the normal end of the file.
    if (in.bad()) return std::unexpected("cannot read script " + path.string());
    return steps;
}

void ScriptRunner::start(Clock::time_point now) {
    // A second call keeps the first start time.
    if (started_) return;
    started_ = true;
    stepStart_ = now;
}

ScriptRunner::Clock::time_point ScriptRunner::dueTime() const {
    const auto& step = steps_[next_];
    // A send falls due "after" seconds past stepStart_, and an expectation runs out "within"
    // seconds past it.
    const auto span = step.kind == ScriptStep::Kind::send ? step.after : step.within;
    return stepStart_ + std::chrono::duration_cast<Clock::duration>(span);
}

bool ScriptRunner::advance(Clock::time_point now, const std::vector<std::string>& controlReceived,
                           const Send& send) {
    // Before start this reports success without running anything; once failed, it keeps returning
    // false.
    if (!started_ || failed()) return !failed();
    while (next_ < steps_.size()) {
        const auto& step = steps_[next_];
        if (step.kind == ScriptStep::Kind::send) {
            if (now < dueTime()) return true;
            if (!send(step.payload, step.what, step.unframed)) {
                failure_ = "line " + std::to_string(step.line) + ": the link failed sending " + step.what;
                return false;
            }
        } else {
            // The search begins at the cursor, so a message that was received before this
            // expectation became current still counts.
            std::size_t found = receivedCursor_;
            while (found < controlReceived.size() && controlReceived[found] != step.expectType) ++found;
            if (found < controlReceived.size()) {
                // The cursor jumps past the match, and any unmatched messages before it are used
                // up as well. With ["a","b"] received, expecting "b" and then "a" fails the second
                // expectation.
                receivedCursor_ = found + 1;
            } else if (now >= dueTime()) {
                failure_ = "line " + std::to_string(step.line) + ": no \"" + step.expectType + "\" within " +
                           std::to_string(step.within.count()) + " s";
                return false;
            } else {
                return true;
            }
        }
        ++next_;
        // Each step's clock restarts at this call's now, so a chain of "after": 0 sends all go out
        // within one advance.
        stepStart_ = now;
    }
    return true;
}

std::optional<ScriptRunner::Clock::time_point> ScriptRunner::nextWake() const {
    if (!started_ || done()) return std::nullopt;
    return dueTime();
}

void ScriptRunner::abandon(const std::string& why) {
    // done() includes failed(), so an earlier failure is never overwritten.
    if (!done()) failure_ = "line " + std::to_string(steps_[next_].line) + ": " + why;
}

nlohmann::json ScriptRunner::report() const {
    // On failure, "completed" is the index of the step that failed.
    nlohmann::json json = {{"lines", steps_.size()}, {"completed", next_}};
    if (failed()) {
        json["result"] = "failed";
        json["failure"] = failure_;
    } else {
        json["result"] = done() ? "ok" : (started_ ? "running" : "not started");
    }
    return json;
}

}  // namespace samplehost
