// The tablet camera controller on a synthetic camera whose pictures the test
// hands out one by one, with the main and capture queues drained by hand on
// one virtual clock.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/IPadCameraController.h"
#include "media/StillImage.h"
#include "support/VirtualTime.h"

namespace slate::media {
namespace {

using camera::CaptureAuthorization;
using camera::SyntheticCaptureBackend;
using Phase = IPadCameraPolicy::Phase;

// One onState call as the rig received it.
struct StateEvent {
    bool active = false;
    std::optional<std::string> error;
    std::uint64_t epoch = 0;
};

// Owns the controller, its two queues on one virtual clock, the synthetic backend, and everything
// the controller reported.
class CameraRig {
public:
    explicit CameraRig(IPadCameraController::Encoder encoder = {}) {
        IPadCameraController::Services services;
        // Aliasing constructor with an empty owner: the pointer reaches time.queue without owning
        // it, so the controller never deletes the rig's queue and the rig must outlive the
        // controller.
        services.mainQueue = std::shared_ptr<DispatchQueue>(std::shared_ptr<DispatchQueue>(), &time.queue);
        services.backend = backend;
        services.captureQueue = capture;
        services.encoder = std::move(encoder);
        // Reads appState on every call, so a test can change the application state partway through
        // a run.
        services.applicationState = [this] { return appState; };
        camera = IPadCameraController::create(std::move(services));
        camera->onState = [this](bool active, std::optional<std::string> error, std::uint64_t epoch) {
            states.push_back({active, std::move(error), epoch});
        };
        // With holdDeliveries set, done is kept instead of called, letting the test decide when
        // the controller may hand out the next frame.
        camera->onFrame = [this](IPadCameraFrame frame, std::function<void()> done) {
            frames.push_back(std::move(frame));
            if (holdDeliveries) {
                pendingDone.push_back(std::move(done));
            } else {
                done();
            }
        };
    }
    // The controller is released first and the queues drained while the clock, queues and backend
    // members are still alive, since members are destroyed only after this body.
    ~CameraRig() {
        camera.reset();
        settle();
    }

    // Runs both queues until neither has work.
    void settle() {
        // Work on one queue can post to the other, so both are drained again until a pass runs
        // nothing on either.
        while (time.drain() + capture->drain() > 0) {
        }
    }
    // The synthetic camera takes a picture `after` seconds from now.
    bool picture(double after = 0.1) {
        // The clock moves before the picture so the frame's timestamp and the pacing check see the
        // new time.
        time.clock->advance(after);
        const bool delivered = backend->deliverFrame();
        settle();
        return delivered;
    }
    void startAndRun(IPadCameraLens lens = IPadCameraLens::front, std::int64_t orientation = 3) {
        // start is posted onto the main queue, where the controller does its work.
        time.queue.async([this, lens, orientation] { camera->start(lens, orientation); });
        settle();
    }
    std::vector<std::uint64_t> sequences() const {
        std::vector<std::uint64_t> out;
        for (const auto& frame : frames) out.push_back(frame.sequence);
        return out;
    }
    bool anyActive() const {
        for (const auto& state : states) {
            if (state.active) return true;
        }
        return false;
    }

    // Declared before capture, whose queue shares this clock.
    test::VirtualTime time{"main"};
    std::shared_ptr<ManualQueue> capture = std::make_shared<ManualQueue>("capture", time.clock);
    std::shared_ptr<SyntheticCaptureBackend> backend = std::make_shared<SyntheticCaptureBackend>(false);
    IPadCameraController::ApplicationState appState = IPadCameraController::ApplicationState::active;
    std::shared_ptr<IPadCameraController> camera;
    std::vector<StateEvent> states;
    std::vector<IPadCameraFrame> frames;
    bool holdDeliveries = false;
    std::vector<std::function<void()>> pendingDone;
};

TEST(IPadCameraController, StartRunsTheSessionAndFramesAreJPEGsOfTheCapturedPicture) {
    CameraRig rig;
    rig.startAndRun(IPadCameraLens::back, 4);
    // First a not-active state with no error while the start is under way, then active with epoch
    // 1.
    ASSERT_EQ(rig.states.size(), 2u);
    EXPECT_FALSE(rig.states[0].active);  // the start under way
    EXPECT_FALSE(rig.states[0].error);
    EXPECT_TRUE(rig.states[1].active);
    EXPECT_EQ(rig.states[1].epoch, 1u);
    EXPECT_EQ(rig.camera->policy().phase, Phase::active);

    ASSERT_TRUE(rig.picture());
    ASSERT_TRUE(rig.picture());
    ASSERT_EQ(rig.frames.size(), 2u);
    const auto& frame = rig.frames[1];
    EXPECT_EQ(frame.epoch, 1u);
    EXPECT_EQ(frame.sequence, 2u);
    EXPECT_EQ(frame.width, 640);
    EXPECT_EQ(frame.height, 480);
    EXPECT_EQ(frame.lens, IPadCameraLens::back);
    EXPECT_FALSE(frame.mirrored);
    EXPECT_EQ(frame.orientation, 4);
    // The frame's timestamp is the virtual time at which the picture was taken.
    EXPECT_DOUBLE_EQ(frame.timestampSeconds, rig.time.now());
    // Decoding confirms the bytes are a real 640 by 480 JPEG.
    const auto decoded = decodeStillImage(frame.jpeg, {640, 480});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 640);
    EXPECT_EQ(decoded->height, 480);
}

// Both starts run in one main-queue task: only one session is configured, and every state reported
// carries the second start's epoch 2.
TEST(IPadCameraController, TwoQuickStartsRunOnlyTheSecond) {
    CameraRig rig;
    rig.time.queue.async([&] {
        rig.camera->start(IPadCameraLens::front, 1);
        rig.camera->start(IPadCameraLens::back, 1);
    });
    rig.settle();
    EXPECT_EQ(rig.backend->sessionsConfigured(), 1);
    ASSERT_FALSE(rig.states.empty());
    for (const auto& state : rig.states) EXPECT_EQ(state.epoch, 2u) << "the first start's events are stale";
    EXPECT_TRUE(rig.states.back().active);
    ASSERT_TRUE(rig.picture());
    ASSERT_EQ(rig.frames.size(), 1u);
    EXPECT_EQ(rig.frames[0].lens, IPadCameraLens::back);
    EXPECT_EQ(rig.frames[0].epoch, 2u);
}

TEST(IPadCameraController, StopDuringConfigurationDropsTheSessionWithoutRunningIt) {
    CameraRig rig;
    SyntheticCaptureBackend::Faults faults;
    // The fault hook stops the controller while the session is being configured, so it is
    // configured once but never reported active.
    faults.duringConfigure = [&] { rig.camera->stop(); };
    rig.backend->setFaults(faults);
    rig.startAndRun();
    EXPECT_EQ(rig.backend->sessionsConfigured(), 1);
    EXPECT_FALSE(rig.anyActive());
    EXPECT_EQ(rig.camera->policy().phase, Phase::stopped);
    EXPECT_FALSE(rig.picture()) << "the dropped session never ran";
    EXPECT_TRUE(rig.frames.empty());
}

// The first picture is taken; one 0.06 s later is dropped and one 0.065 s after the first is kept,
// so the minimum gap lies between the two; the dropped one takes no sequence number.
TEST(IPadCameraController, PacingKeepsFramesAtLeastNinetySevenHundredthsOfAFrameApart) {
    CameraRig rig;
    rig.startAndRun();
    ASSERT_TRUE(rig.picture(1.0));  // the first is always taken
    ASSERT_TRUE(rig.picture(0.06));
    EXPECT_EQ(rig.frames.size(), 1u) << "0.06 s after the last is too early";
    ASSERT_TRUE(rig.picture(0.005));  // 0.065 s after the first
    EXPECT_EQ(rig.sequences(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_NEAR(rig.frames[1].timestampSeconds - rig.frames[0].timestampSeconds, 0.065, 1e-9);
}

TEST(IPadCameraController, JPEGsUpToTheLimitAreKeptAndLargerOnesDroppedWhileCaptureGoesOn) {
    std::size_t nextSize = 0;
    // The encoder checks the quality it is asked for, and a size of 0 makes it fail to encode.
    CameraRig rig([&](const camera::CaptureImage&, double quality) -> std::optional<Bytes> {
        EXPECT_DOUBLE_EQ(quality, 0.65);
        if (nextSize == 0) return std::nullopt;
        return Bytes(nextSize, 0xAB);
    });
    rig.startAndRun();
    struct Case {
        std::size_t size;
        bool kept;
    };
    // 262144 bytes is kept and 262145 dropped, so the limit is inclusive; a failed encoding is
    // dropped, and a 1-byte one is kept.
    for (const Case c : {Case{262144, true}, Case{262145, false}, Case{0, false}, Case{1, true}}) {
        SCOPED_TRACE(c.size);
        nextSize = c.size;
        const auto before = rig.frames.size();
        ASSERT_TRUE(rig.picture());
        EXPECT_EQ(rig.frames.size() - before, c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(rig.frames.back().jpeg.size(), c.size);
        }
    }
    EXPECT_EQ(rig.camera->policy().phase, Phase::active);
    // A dropped encoding uses no number; only the kept ones count.
    EXPECT_EQ(rig.sequences(), (std::vector<std::uint64_t>{1, 2}));
}

// With deliveries held, the first of four pictures is delivered and only the newest waits; 2 and 3
// are replaced yet still used sequence numbers, unlike a failed encoding.
TEST(IPadCameraController, OneFrameInFlightAndOnlyTheNewestWaits) {
    CameraRig rig;
    rig.holdDeliveries = true;
    rig.startAndRun();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(rig.picture());
    ASSERT_EQ(rig.frames.size(), 1u);
    ASSERT_EQ(rig.pendingDone.size(), 1u);
    rig.pendingDone[0]();
    rig.settle();
    EXPECT_EQ(rig.sequences(), (std::vector<std::uint64_t>{1, 4}));
    rig.pendingDone[1]();
    rig.settle();
    EXPECT_EQ(rig.frames.size(), 2u) << "nothing newer waited";
    ASSERT_TRUE(rig.picture());
    EXPECT_EQ(rig.sequences(), (std::vector<std::uint64_t>{1, 4, 5}));
}

// With no handler set, the first two pictures are discarded but still numbered, so the first
// delivered frame after restoring it is 3.
TEST(IPadCameraController, WithoutAFrameHandlerFramesAreDiscardedAndCaptureContinues) {
    CameraRig rig;
    auto handler = std::move(rig.camera->onFrame);
    rig.camera->onFrame = nullptr;
    rig.startAndRun();
    ASSERT_TRUE(rig.picture());
    ASSERT_TRUE(rig.picture());
    rig.camera->onFrame = std::move(handler);
    ASSERT_TRUE(rig.picture());
    EXPECT_EQ(rig.sequences(), (std::vector<std::uint64_t>{3}));
}

// Every case uses a fresh rig; a device error reports the backend's own text unchanged, and the
// rest map to the controller's fixed texts.
TEST(IPadCameraController, EachFailureEndsCaptureWithItsText) {
    using Faults = SyntheticCaptureBackend::Faults;
    struct Case {
        const char* name;
        Faults faults;
        std::string text;
        bool interruptAfterStart = false;
    };
    Faults denied;
    denied.authorization = CaptureAuthorization::denied;
    Faults refused;
    refused.authorization = CaptureAuthorization::notDetermined;
    refused.grantOnRequest = false;
    Faults noDevice;
    noDevice.noDevice = true;
    Faults preset;
    preset.presetUnsupported = true;
    Faults device;
    device.deviceError = "设备忙";
    Faults notRunning;
    notRunning.notRunning = true;
    Faults runtimeError;
    runtimeError.interruptAfterFrames = 1;
    const std::vector<Case> cases = {
        {"denied", denied, IPadCameraController::kPermissionDeniedText},
        {"refused when asked", refused, IPadCameraController::kPermissionDeniedText},
        {"no device", noDevice, IPadCameraController::kNoCameraText},
        {"no 640x480", preset, IPadCameraController::kPresetUnsupportedText},
        {"device error", device, "设备忙"},
        {"not running", notRunning, IPadCameraController::kNotRunningText},
        {"runtime error", runtimeError, IPadCameraController::kInterruptedText},
        {"interruption", Faults{}, IPadCameraController::kInterruptedText, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraRig rig;
        rig.backend->setFaults(c.faults);
        rig.startAndRun();
        // interruptAfterFrames of 1 lets the first picture through and fails on the second.
        if (c.faults.interruptAfterFrames > 0) {
            ASSERT_TRUE(rig.picture());
            EXPECT_FALSE(rig.picture()) << "the second picture interrupts";
        }
        if (c.interruptAfterStart) {
            ASSERT_TRUE(rig.backend->interrupt());
            rig.settle();
        }
        ASSERT_FALSE(rig.states.empty());
        EXPECT_FALSE(rig.states.back().active);
        EXPECT_EQ(rig.states.back().error, c.text);
        EXPECT_EQ(rig.camera->policy().phase, Phase::failed);
        // After any failure the backend takes no picture, so no session was left running.
        EXPECT_FALSE(rig.picture()) << "no session is left running";
    }
}

// Going to the background stops capture with no error text, and pictures then find no session.
TEST(IPadCameraController, BackgroundAndInactiveApplicationStopWithoutError) {
    CameraRig rig;
    rig.startAndRun();
    ASSERT_TRUE(rig.picture());
    rig.time.queue.async([&] { rig.camera->applicationDidEnterBackground(); });
    rig.settle();
    EXPECT_FALSE(rig.states.back().active);
    EXPECT_FALSE(rig.states.back().error);
    EXPECT_EQ(rig.camera->policy().phase, Phase::stopped);
    EXPECT_FALSE(rig.picture());

    // A start while a system alert makes the application inactive stops.
    rig.appState = IPadCameraController::ApplicationState::inactive;
    rig.startAndRun();
    EXPECT_EQ(rig.camera->policy().phase, Phase::stopped);
    EXPECT_EQ(rig.backend->sessionsConfigured(), 1);

    // A permission answer that comes while in the background stops too.
    rig.appState = IPadCameraController::ApplicationState::active;
    SyntheticCaptureBackend::Faults asking;
    asking.authorization = CaptureAuthorization::notDetermined;
    rig.backend->setFaults(asking);
    // The application moves to the background in the same task as start, so the permission answer
    // arrives while in the background: access is asked once and no new session is configured.
    rig.time.queue.async([&] {
        rig.camera->start(IPadCameraLens::front, 1);
        rig.appState = IPadCameraController::ApplicationState::background;
    });
    rig.settle();
    EXPECT_EQ(rig.backend->accessRequests(), 1);
    EXPECT_EQ(rig.camera->policy().phase, Phase::stopped);
    EXPECT_EQ(rig.backend->sessionsConfigured(), 1);
}

// A call from another thread changes nothing until the main queue runs, then starts with that
// call's lens and orientation.
TEST(IPadCameraController, StartFromAnotherThreadRunsOnTheMainQueueWithItsArguments) {
    CameraRig rig;
    std::thread([&] { rig.camera->start(IPadCameraLens::back, 2); }).join();
    EXPECT_EQ(rig.camera->policy().phase, Phase::stopped) << "nothing happens off the main queue";
    rig.settle();
    EXPECT_EQ(rig.camera->policy().phase, Phase::active);
    ASSERT_TRUE(rig.picture());
    ASSERT_EQ(rig.frames.size(), 1u);
    EXPECT_EQ(rig.frames[0].lens, IPadCameraLens::back);
    EXPECT_EQ(rig.frames[0].orientation, 2);
}

}  // namespace
}  // namespace slate::media
