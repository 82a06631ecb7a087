// The frame timing log: pictures decoded, then presented by a sink without
// a window or by the window's sink, and the pictures a newer one replaced.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/Clock.h"
#include "platform/video/DisplayLayer.h"
#include "platform/video/FrameTimingLog.h"
#include "platform/video/HeadlessFrameSink.h"
#include "platform/video/SdlVideoSink.h"
#include "platform_video/VideoSinkTestSupport.h"
#include "support/TempDir.h"

namespace slate {
namespace {

// Collects the sample numbers of the shown records in the order the log returns them, so a whole
// case compares as one vector.
std::vector<std::uint64_t> shownNumbers(const FrameTimingLog& log) {
    std::vector<std::uint64_t> numbers;
    for (const FrameTiming& timing : log.shown()) numbers.push_back(timing.sample);
    return numbers;
}

// Each case decodes its numbers in order, then presents its list. In "the newest of three wins",
// presenting 3 shows 3 and counts 1 and 2 as replaced. In the late-present case, presenting 2
// replaces 1, the present of 1 finds nothing waiting, and 3 follows: shown {2, 3}, replaced 1.
TEST(FrameTimingLog, APresentedPictureReplacesTheOlderOnesStillWaiting) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> decoded;
        std::vector<std::uint64_t> presented;
        std::vector<std::uint64_t> shown;
        std::uint64_t replaced;
    };
    const Case cases[] = {
        {"each shown in turn", {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, 0},
        {"the newest of three wins", {1, 2, 3}, {3}, {3}, 2},
        {"a late present of a replaced picture is ignored", {1, 2, 3}, {2, 1, 3}, {2, 3}, 1},
        {"a repeat or an unknown number changes nothing", {1, 2}, {1, 1, 7, 2}, {1, 2}, 0},
        {"numbers with gaps (refused payloads)", {4, 5, 9}, {5, 9}, {5, 9}, 1},
    };
    for (const Case& c : cases) {
        // A virtual clock moves only when the test advances it, so every presentation time below
        // is known exactly.
        auto clock = std::make_shared<VirtualClock>(50.0);
        FrameTimingLog log(clock);
        for (std::uint64_t number : c.decoded) {
            // The payload size 100 + number lets the loop at the end check that each shown record
            // still carries its own decode's data. The last field is 0 here; the CSV test shows it
            // is filled from the clock at presentation.
            log.decoded({number, 100 + number, 49.0, 49.5, 49.75, 0});
            clock->advance(0.01);
        }
        for (std::uint64_t number : c.presented) {
            // The clock advances before each present, so presentation times in shown order must
            // rise strictly. Starting `last` at 0 makes the first comparison always pass.
            clock->advance(0.01);
            log.presented(number);
        }
        EXPECT_EQ(shownNumbers(log), c.shown) << c.name;
        EXPECT_EQ(log.replaced(), c.replaced) << c.name;
        double last = 0;
        for (const FrameTiming& timing : log.shown()) {
            EXPECT_EQ(timing.payloadBytes, 100 + timing.sample) << c.name;
            EXPECT_GT(timing.presented, last) << c.name;
            last = timing.presented;
        }
    }
}

// Nothing advances the clock, so the presented column is the clock's starting reading, 12.5. Times
// are written with nine decimals.
TEST(FrameTimingLog, WritesOneLinePerShownPictureAndReportsAnUnwritableFile) {
    auto clock = std::make_shared<VirtualClock>(12.5);
    FrameTimingLog log(clock);
    log.decoded({1, 300, 12.0, 12.125, 12.25, 0});
    log.presented(1);
    test::TempDir dir;
    const auto file = dir.path() / "timing.csv";
    ASSERT_TRUE(log.writeCsv(file));
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "sample,bytes,arrival,decode_start,decode_end,presented\n"
              "1,300,12.000000000,12.125000000,12.250000000,12.500000000\n");
    // A path whose folder does not exist makes writeCsv return false; it does not create the
    // folder.
    EXPECT_FALSE(log.writeCsv(dir.path() / "missing" / "timing.csv"));
}

// Every picture the layer decodes from numbered samples reaches the log,
// with its decode times and the sink's hand-off as its presentation.
TEST(FrameTimingLog, TheLayerAndAWindowlessSinkRecordEveryPicture) {
    // Ten samples are used below, so the fixture must hold at least that many.
    auto samples = test::fixtureSamples(test::h264Fixture(test::kFixture720));
    ASSERT_GE(samples.samples.size(), 10u);
    auto log = std::make_shared<FrameTimingLog>(Clock::system());
    HeadlessFrameSinkOptions options;
    options.timing = log;
    auto sink = std::make_shared<HeadlessFrameSink>(options);
    DisplayLayer layer(sink);
    for (std::size_t i = 0; i < 10; ++i) {
        // Sample numbers start at 1 and byte counts at 1000 + i, which the checks below match
        // against. Arrival is the log's own current time.
        samples.samples[i].setOrigin({i + 1, 1000 + i, log->now()});
        layer.enqueue(samples.samples[i]);
    }
    // The windowless sink presents each picture as the layer hands it over, so all ten are shown
    // in order and none is replaced.
    const auto shown = log->shown();
    ASSERT_EQ(shown.size(), 10u);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].sample, i + 1);
        EXPECT_EQ(shown[i].payloadBytes, 1000 + i);
        EXPECT_LE(shown[i].arrival, shown[i].decodeStart);
        EXPECT_LT(shown[i].decodeStart, shown[i].decodeEnd);
        EXPECT_LE(shown[i].decodeEnd, shown[i].presented);
    }
    EXPECT_EQ(log->replaced(), 0u);
}

// The window's sink notes a picture when the renderer presents it: pictures
// that arrive between two presents are replaced by the newest.
TEST(FrameTimingLog, TheWindowSinkNotesWhatItPresented) {
    // The dummy driver and a hidden window let SDL create a software renderer without a display.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("video", 0, 0, 320, 240, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(renderer, nullptr) << SDL_GetError();
    {
        auto samples = test::fixtureSamples(test::h264Fixture(test::kFixture768));
        auto log = std::make_shared<FrameTimingLog>(Clock::system());
        auto sink = std::make_shared<SdlVideoSink>(renderer, nullptr, log);
        DisplayLayer layer(sink);
        for (std::uint64_t n = 1; n <= 3; ++n) {
            samples.samples[n - 1].setOrigin({n, 0, log->now()});
            layer.enqueue(samples.samples[n - 1]);
        }
        EXPECT_TRUE(log->shown().empty()) << "nothing is presented before the window presents";
        // The first present shows only the newest of pictures 1 to 3, so 1 and 2 count as
        // replaced.
        ASSERT_TRUE(sink->present());
        ASSERT_TRUE(sink->present());  // nothing new: no second record
        samples.samples[3].setOrigin({4, 0, log->now()});
        layer.enqueue(samples.samples[3]);
        // Picture 4 arrived after the previous present, so it is shown with nothing replaced:
        // shown {3, 4}, replaced still 2.
        ASSERT_TRUE(sink->present());
        EXPECT_EQ(shownNumbers(*log), (std::vector<std::uint64_t>{3, 4}));
        EXPECT_EQ(log->replaced(), 2u);
    }
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
}  // namespace slate
