#include "LinkSession.h"

#include <algorithm>
#include <cctype>

#include "HostWire.h"

namespace samplehost {
namespace {

constexpr auto kKeepAliveInterval = std::chrono::seconds(1);
constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::size_t kKeptMessages = 1000;

std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The 4-byte tag of a non-JSON payload ("LAV1", "IPC1", "SL71"), or "other".
std::string payloadTag(const slate::Bytes& payload) {
    if (payload.size() < 4) return "other";
    std::string tag(payload.begin(), payload.begin() + 4);
    const bool printable =
        std::all_of(tag.begin(), tag.end(), [](unsigned char c) { return std::isalnum(c); });
    return printable ? tag : "other";
}

}  // namespace

void LinkSession::run(std::chrono::duration<double> seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds);
    LinkFrameReader reader;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            report_.linkEnd = "time";
            return;
        }
        if (welcomed_ && now >= nextPing_ && !sendPing()) return;

        const auto wakeUp = welcomed_ ? std::min(deadline, nextPing_) : deadline;
        auto bytes = connection_.readSome(kReadSize, wakeUp);
        if (!bytes) {
            report_.linkEnd = bytes.error().text;
            return;
        }
        reader.append(*bytes);
        slate::Bytes payload;
        for (;;) {
            const auto cut = reader.next(payload);
            if (cut == LinkFrameReader::Cut::needMore) break;
            if (cut == LinkFrameReader::Cut::badLength) {
                report_.linkEnd = "receiver sent a frame length of 0 or above 16 MiB";
                return;
            }
            if (!handlePayload(payload)) return;
        }
    }
}

bool LinkSession::handlePayload(const slate::Bytes& payload) {
    if (payload.empty() || payload[0] != '{') {
        ++report_.payloadsReceived[payloadTag(payload)];
        return true;
    }
    auto message = parseObject(payload);
    const nlohmann::json* type = nullptr;
    if (message && message->contains("type")) type = &message->at("type");
    if (!type || !type->is_string()) {
        ++report_.payloadsReceived["invalidJSON"];
        return true;
    }
    report_.controlReceived.push_back(type->get<std::string>());
    if (report_.control.size() < kKeptMessages) report_.control.push_back(*message);
    return handleControl(*message);
}

bool LinkSession::handleControl(const nlohmann::json& message) {
    const std::string type = message.at("type").get<std::string>();
    if (type == "hello") {
        if (report_.hellosReceived++ == 0) report_.hello = message;
        // The first hello starts the session, which the host confirms; after
        // every hello the host announces its state again.
        if (!welcomed_) {
            if (!send({{"type", "welcome"}})) return false;
            welcomed_ = true;
            nextPing_ = std::chrono::steady_clock::now();  // first keep-alive right away
        }
        return announceState();
    }
    if (type == "ping") {
        // Echo "t" exactly as it came; 0 when the ping carried none.
        const auto t = message.find("t");
        nlohmann::json pong = {{"type", "pong"}, {"t", t != message.end() ? *t : nlohmann::json(0)}};
        if (!send(pong)) return false;
        ++report_.pingsAnswered;
        return true;
    }
    if (type == "pong") {
        const auto t = message.find("t");
        if (t != message.end() && t->is_number_integer()) {
            const auto found =
                std::find(outstandingPings_.begin(), outstandingPings_.end(), t->get<std::int64_t>());
            if (found != outstandingPings_.end()) {
                outstandingPings_.erase(found);
                ++report_.pongsReceived;
            }
        }
    }
    return true;
}

bool LinkSession::announceState() {
    return send({{"type", "legacyInput"}, {"version", 1}, {"nativeTouch", false}}) &&
           send({{"type", "legacyPointerSupport"}, {"version", 1}, {"cursorOverlay", false}});
}

bool LinkSession::sendPing() {
    // Pings in one millisecond would carry the same "t"; keep them distinct.
    std::int64_t t = wallMs();
    if (!outstandingPings_.empty()) t = std::max(t, outstandingPings_.back() + 1);
    if (!send({{"type", "ping"}, {"t", t}})) return false;
    ++report_.pingsSent;
    outstandingPings_.push_back(t);
    if (outstandingPings_.size() > 64) outstandingPings_.erase(outstandingPings_.begin());
    nextPing_ += kKeepAliveInterval;
    if (nextPing_ < std::chrono::steady_clock::now())
        nextPing_ = std::chrono::steady_clock::now() + kKeepAliveInterval;
    return true;
}

bool LinkSession::send(const nlohmann::json& message) {
    auto sent = connection_.writeAll(frameJSON(message));
    if (!sent) {
        report_.linkEnd =
            "cannot send " + message.value("type", std::string("frame")) + ": " + sent.error().text;
        return false;
    }
    ++report_.framesSent;
    return true;
}

}  // namespace samplehost
