// The sample host's link when the receiver leaves: whatever the receiver
// sent before the link broke reaches the host's report, even when the host
// finds out by a failed send before it has read it all. A relay ends the
// host's stream right after the receiver's last messages, so this is how a
// remote session usually ends.

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "relay/RemoteRig.h"
#include "samplehost/LinkSession.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;

Bytes messageFrame(const nlohmann::json& message) { return hostLinkFrame(message.dump()); }

Bytes concatenated(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// What the receiver sends, in turns: each turn arrives when the host next
// waits (or only once that wait runs out), and may be the receiver's last:
// from then on every send fails, and reads give what is left, then the end.
struct Arrival {
    Bytes bytes;
    bool whenTheWaitRunsOut = false;
    bool last = false;
};

class ReceiverThatLeaves final : public samplehost::LinkTransport {
public:
    explicit ReceiverThatLeaves(std::deque<Arrival> arrivals) : arrivals_(std::move(arrivals)) {}

    std::expected<void, samplehost::IoError> writeAll(ByteView) override {
        if (gone_) return std::unexpected(samplehost::IoError{samplehost::IoError::Kind::closed, "receiver left"});
        return {};
    }

    std::expected<Bytes, samplehost::IoError> readSome(std::size_t max, samplehost::SteadyTime deadline) override {
        if (pending_.empty()) {
            if (arrivals_.empty()) {
                if (gone_) return std::unexpected(samplehost::IoError{samplehost::IoError::Kind::closed, "end"});
                std::this_thread::sleep_until(deadline);
                return Bytes();
            }
            Arrival next = std::move(arrivals_.front());
            arrivals_.pop_front();
            if (next.whenTheWaitRunsOut) std::this_thread::sleep_until(deadline);
            pending_ = std::move(next.bytes);
            gone_ = gone_ || next.last;
        }
        const std::size_t n = std::min(max, pending_.size());
        Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }

    void close() override {}

private:
    std::deque<Arrival> arrivals_;
    Bytes pending_;
    bool gone_ = false;
};

TEST(SampleHostLinkEnd, WhatTheReceiverSentBeforeLeavingIsTakenInWhenASendFailsFirst) {
    const Bytes hello = messageFrame({{"type", "hello"}, {"panel", {{"width", 1024}, {"height", 768}}}});
    std::string bulk(300 * 1024, 'B');  // more than the host reads at once
    bulk.replace(0, 4, "BULK");
    const Bytes lastWords = concatenated({messageFrame({{"type", "touch"}, {"phase", "cancelled"}}),
                                    messageFrame({{"type", "legacyMedia"}, {"speaker", false}})});
    struct Case {
        const char* name;
        Arrival last;
        std::vector<std::string> received;
        std::string linkEnd;
    };
    const std::vector<Case> cases = {
        // The keep-alive falls due after the first read's worth: the ping
        // fails while the rest is still unread.
        {"a ping fails mid-way", {concatenated({hostLinkFrame(bulk), lastWords}), true, true},
         {"hello", "touch", "legacyMedia"}, "cannot send ping"},
        // The answer to the receiver's ping fails: what follows the ping in
        // the same read is still taken in.
        {"an answer fails", {concatenated({messageFrame({{"type", "ping"}, {"t", 7}}), lastWords}), false, true},
         {"hello", "ping", "touch", "legacyMedia"}, "cannot send pong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverThatLeaves receiver({{hello, false, false}, c.last});
        samplehost::Report report;
        samplehost::LinkSession session(receiver, report);
        session.run(10s);
        EXPECT_EQ(report.controlReceived, c.received);
        EXPECT_EQ(report.linkEnd.rfind(c.linkEnd, 0), 0u) << report.linkEnd;
    }
}

}  // namespace
}  // namespace slate::test
