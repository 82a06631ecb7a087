#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/DispatchQueue.h"
#include "streams/HostLinkFrame.h"
#include "streams/NativePointerInput.h"
#include "streams/NativePointerSender.h"

namespace slate::streams {
namespace {

using Json = nlohmann::json;
using Event = NativePointerPolicy::Event;

// The receiver as the pointer sender sees it: its flags, and the frames it
// was asked to write, each with a completion the test fires.
class FakeLink final : public NativePointerLink {
public:
    bool supported = true;
    std::int64_t sideGeneration = 1;
    bool connected = true;
    bool locked = false;
    std::vector<Json> sent;
    std::vector<std::function<void(bool)>> completions;
    int terminations = 0;

    bool pointerCurrent(std::int64_t generation) override {
        return supported && generation == sideGeneration;
    }
    bool isConnected() override { return connected; }
    bool secureLoginLocked() override { return locked; }
    void sendPointerFrame(Bytes frame, std::function<void(bool)> completion) override {
        EXPECT_GE(frame.size(), 4u);
        const std::uint32_t length = readBE32(frame.data());
        EXPECT_EQ(length, frame.size() - 4);
        sent.push_back(Json::parse(frame.begin() + 4, frame.end()));
        completions.push_back(std::move(completion));
    }
    void terminatePointerTransport() override { ++terminations; }

    // Completes the oldest outstanding send.
    void completeNext(bool ok = true) {
        ASSERT_FALSE(completions.empty());
        auto completion = std::move(completions.front());
        completions.erase(completions.begin());
        completion(ok);
    }
};

// Main queue and receiver queue on one virtual clock, drained by hand.
class PointerRig {
public:
    PointerRig()
        : clock(std::make_shared<VirtualClock>()),
          main(std::make_shared<ManualQueue>("main", clock)),
          receiver(std::make_shared<ManualQueue>("videoreceiver.queue", clock)) {
        sender = NativePointerSender::create(receiver, link);
        input = NativePointerInput::create(
            main,
            [this](std::vector<NativePointerPolicy::Numbered> events, std::int64_t generation) {
                std::weak_ptr<NativePointerSender> weak = sender;
                receiver->async([weak, events = std::move(events), generation] {
                    if (auto s = weak.lock()) s->emit(events, generation);
                });
            },
            [this](bool enabled, bool overlay, std::int64_t generation) {
                supportCalls.push_back({enabled, overlay, generation});
            });
        input->configure(true, false, 1);
    }

    void drain() {
        while (main->drain() + receiver->drain() > 0) {
        }
    }
    void advance(double seconds) {
        const double target = clock->uptime() + seconds;
        drain();
        while (auto next = clock->nextDeadline()) {
            if (*next > target) break;
            clock->advance(*next - clock->uptime());
            drain();
        }
        clock->advance(target - clock->uptime());
        drain();
    }
    void send(const Event& event) {
        input->send(event);
        drain();
    }
    void completeNext(bool ok = true) {
        link.completeNext(ok);
        drain();
    }

    struct Support {
        bool enabled, overlay;
        std::int64_t generation;
        friend bool operator==(const Support&, const Support&) = default;
    };

    std::shared_ptr<VirtualClock> clock;
    std::shared_ptr<ManualQueue> main;
    std::shared_ptr<ManualQueue> receiver;
    FakeLink link;
    std::shared_ptr<NativePointerSender> sender;
    std::shared_ptr<NativePointerInput> input;
    std::vector<Support> supportCalls;
};

Event move(double x, double y) {
    return {"move", x, y, std::nullopt, std::nullopt, std::nullopt};
}
Event button(const char* phase, std::int64_t b) {
    return {phase, 0.5, 0.5, b, std::nullopt, std::nullopt};
}

TEST(NativePointerPipeline, MovesWithinOneFlushLeaveAsOneWithTheLastPosition) {
    PointerRig rig;
    for (int i = 0; i < 20; ++i) rig.send(move(i / 100.0, 0.5));
    EXPECT_TRUE(rig.link.sent.empty());  // waiting for the flush
    rig.advance(1.0 / 120);
    ASSERT_EQ(rig.link.sent.size(), 1u);
    EXPECT_EQ(rig.link.sent[0],
              (Json{{"type", "legacyPointer"}, {"phase", "move"}, {"x", 0.19}, {"y", 0.5}, {"s", 1}}));
}

TEST(NativePointerPipeline, AnEdgeSendsThePendingMoveFirst) {
    PointerRig rig;
    rig.send(move(0.3, 0.4));
    rig.send(button("down", 0));
    ASSERT_EQ(rig.link.sent.size(), 1u);  // one in flight
    rig.completeNext();
    ASSERT_EQ(rig.link.sent.size(), 2u);
    EXPECT_EQ(rig.link.sent[0]["phase"], "move");
    EXPECT_EQ(rig.link.sent[0]["s"], 1);
    EXPECT_EQ(
        rig.link.sent[1],
        (Json{
            {"type", "legacyPointer"}, {"phase", "down"}, {"x", 0.5}, {"y", 0.5}, {"s", 2}, {"button", 0}}));
    // The flush scheduled by the move no longer sends anything.
    rig.completeNext();
    rig.advance(1);
    EXPECT_EQ(rig.link.sent.size(), 2u);

    // A second "down" of the held button never reaches the host.
    rig.send(button("down", 0));
    rig.send(button("up", 0));
    rig.completeNext();
    ASSERT_EQ(rig.link.sent.size(), 3u);
    EXPECT_EQ(rig.link.sent[2]["phase"], "up");
    EXPECT_EQ(rig.link.sent[2]["s"], 3);
}

TEST(NativePointerPipeline, MovesBehindAPacketInFlightCoalesce) {
    PointerRig rig;
    rig.send(button("down", 0));
    ASSERT_EQ(rig.link.sent.size(), 1u);
    for (double x : {0.1, 0.2, 0.3}) {
        rig.send(move(x, 0.5));
        rig.advance(0.01);
    }
    EXPECT_EQ(rig.sender->pump().pending.size(), 1u);
    rig.completeNext();
    ASSERT_EQ(rig.link.sent.size(), 2u);
    EXPECT_EQ(rig.link.sent[1]["phase"], "move");
    EXPECT_EQ(rig.link.sent[1]["x"], 0.3);
    EXPECT_EQ(rig.link.sent[1]["s"], 4);  // the replaced moves took 2 and 3
}

TEST(NativePointerPipeline, HoverAt240HzSendsAtMost120MovesASecond) {
    PointerRig rig;
    for (int i = 0; i < 240; ++i) {
        rig.send(move(i / 240.0, 0.5));
        rig.advance(1.0 / 240);
        while (!rig.link.completions.empty()) rig.completeNext();
    }
    EXPECT_LE(rig.link.sent.size(), 121u);
    EXPECT_GE(rig.link.sent.size(), 100u);
    std::int64_t last = 0;
    for (const auto& message : rig.link.sent) {
        EXPECT_GT(message["s"].get<std::int64_t>(), last);  // strictly rising
        last = message["s"];
    }
}

TEST(NativePointerPipeline, BurstOnAStuckLinkStaysBounded) {
    PointerRig rig;
    rig.send(button("down", 0));  // in flight, never completed
    // Moves alone only ever replace the tail.
    for (int i = 0; i < 1000; ++i) rig.sender->emit({{move(0.5, 0.5), 100 + i}}, 1);
    EXPECT_EQ(rig.sender->pump().occupancy(), 2);
    EXPECT_EQ(rig.link.terminations, 0);

    // Edges fill it up: with 127 waiting and one in flight the next one ends the link.
    std::int64_t s = 2000;
    while (rig.sender->pump().occupancy() < 128) {
        rig.sender->emit({{button(s % 2 ? "up" : "down", 1), s}}, 1);
        ++s;
    }
    EXPECT_EQ(rig.link.terminations, 0);
    EXPECT_EQ(rig.sender->pump().occupancy(), 128);
    rig.sender->emit({{move(0.1, 0.1), s++}}, 1);  // behind an edge a move needs a slot of its own
    EXPECT_EQ(rig.link.terminations, 1);
    EXPECT_EQ(rig.sender->pump().occupancy(), 0);  // reset

    // The stuck send completing now belongs to a delivery from before the reset.
    rig.completeNext();
    EXPECT_EQ(rig.link.sent.size(), 1u);
}

// Clicks on the host's locked sign-in screen are dropped, not queued: they
// neither end the link nor reach the desktop after the unlock.
TEST(NativePointerPipeline, PointerEventsWhileLockedAreDropped) {
    PointerRig rig;
    rig.link.locked = true;
    for (int i = 0; i < 300; ++i) {
        rig.send(button("down", 0));
        rig.send(button("up", 0));
    }
    EXPECT_EQ(rig.link.terminations, 0);
    EXPECT_TRUE(rig.link.sent.empty());
    EXPECT_EQ(rig.sender->pump().occupancy(), 0);

    rig.link.locked = false;
    rig.send(button("down", 1));
    ASSERT_EQ(rig.link.sent.size(), 1u);
    EXPECT_EQ(rig.link.sent[0]["phase"], "down");
    EXPECT_EQ(rig.link.sent[0]["button"], 1);
}

TEST(NativePointerPipeline, FailedSendEndsTheLink) {
    PointerRig rig;
    rig.send(button("down", 0));
    rig.send(button("up", 0));
    rig.completeNext(false);
    EXPECT_EQ(rig.link.terminations, 1);
    EXPECT_EQ(rig.link.sent.size(), 1u);  // the waiting "up" was dropped with the pump
}

TEST(NativePointerPipeline, StaleGenerationAndUnsupportedHostSendNothing) {
    PointerRig rig;
    rig.link.sideGeneration = 2;  // the stream was reset after configuration
    rig.send(button("down", 0));
    EXPECT_TRUE(rig.link.sent.empty());

    rig.input->configure(true, false, 2);
    rig.link.supported = false;
    rig.send(button("up", 0));
    rig.send(button("down", 2));
    EXPECT_TRUE(rig.link.sent.empty());
}

TEST(NativePointerPipeline, Configuration) {
    PointerRig rig;
    EXPECT_EQ(rig.supportCalls, (std::vector<PointerRig::Support>{{true, false, 1}}));
    rig.input->configure(true, false, 1);  // a repeat: nothing
    EXPECT_EQ(rig.supportCalls.size(), 1u);

    // Disabling drops the pending move and cancels its flush.
    rig.send(move(0.2, 0.2));
    rig.input->configure(false, false, 1);
    rig.advance(1);
    EXPECT_TRUE(rig.link.sent.empty());
    rig.send(button("down", 0));  // disabled
    EXPECT_TRUE(rig.link.sent.empty());
    EXPECT_EQ(rig.supportCalls.back(), (PointerRig::Support{false, false, 1}));

    // Non-finite input is dropped before the policy sees it.
    rig.input->configure(true, true, 1);
    Event scroll{"scroll", 0.5, 0.5, std::nullopt, std::numeric_limits<double>::infinity(), 1.0};
    rig.send(scroll);
    EXPECT_TRUE(rig.link.sent.empty());
    scroll.dx = 2.5;
    rig.send(scroll);
    ASSERT_EQ(rig.link.sent.size(), 1u);
    EXPECT_EQ(rig.link.sent[0]["dx"], 2.5);
    EXPECT_EQ(rig.link.sent[0]["dy"], 1.0);
}

}  // namespace
}  // namespace slate::streams
