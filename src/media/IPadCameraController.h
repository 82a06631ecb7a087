#pragma once
// The tablet camera lent to the host as a preview source: 640 x 480 video at
// 15 frames per second, each accepted picture (at least 0.97/15 s after the
// last) encoded as a JPEG at quality 0.65 of at most 262144 bytes, and only
// the newest one handed on, one at a time, to `onFrame`. Capture never
// restarts by itself: a failure, an interruption, the application going to
// the background or stop() ends it until the next start().
//
// Threads: start(), permission answers, frame hand-out and both callbacks on
// the main queue; configuration, tear-down and picture intake on the serial
// capture queue. The lock guards the policy, the latest frame and the
// delivery in progress and is never held while calling out. stop() and the
// `done` of a delivery may be called from any thread.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "media/IPadCameraFrame.h"
#include "media/IPadCameraPolicy.h"
#include "platform/Bytes.h"
#include "platform/DispatchQueue.h"
#include "platform/camera/CaptureBackend.h"

namespace slate::media {

class IPadCameraController : public std::enable_shared_from_this<IPadCameraController> {
public:
    using Lens = IPadCameraLens;
    using Frame = IPadCameraFrame;
    enum class ApplicationState { active, inactive, background };
    // The JPEG of a picture at a quality from 0 to 1; none when it fails.
    using Encoder = std::function<std::optional<Bytes>(const camera::CaptureImage& image, double quality)>;
    using FrameHandler = std::function<void(Frame frame, std::function<void()> done)>;
    using StateHandler =
        std::function<void(bool active, std::optional<std::string> error, std::uint64_t epoch)>;

    static constexpr const char* kCaptureQueueLabel = "quillaro.ipad.camera.capture";
    static constexpr double kFramesPerSecond = 15;
    static constexpr double kMinimumFrameSpacing = 0.97 / kFramesPerSecond;
    static constexpr double kJPEGQuality = 0.65;
    static constexpr std::size_t kMaximumJPEGBytes = kIPadCameraMaxJPEGBytes;

    static constexpr const char* kPermissionDeniedText = "未获相机权限，请在系统设置中允许相机后手动重试。";
    static constexpr const char* kNoCameraText = "没有可用的所选摄像头。";
    static constexpr const char* kPresetUnsupportedText = "摄像头不支持640×480采集。";
    static constexpr const char* kOutputText = "无法配置摄像头输出。";
    static constexpr const char* kNotRunningText = "相机未能启动，请手动重试。";
    static constexpr const char* kInterruptedText = "相机已中断，请手动重新开启。";

    struct Services {
        std::shared_ptr<DispatchQueue> mainQueue;
        std::shared_ptr<camera::CaptureBackend> backend;
        // Null: a queue of the controller's own, on the system clock.
        std::shared_ptr<DispatchQueue> captureQueue = nullptr;
        // Empty: TurboJPEG.
        Encoder encoder = {};
        // Empty: always active.
        std::function<ApplicationState()> applicationState = {};
    };

    static std::shared_ptr<IPadCameraController> create(Services services);
    ~IPadCameraController();
    IPadCameraController(const IPadCameraController&) = delete;
    IPadCameraController& operator=(const IPadCameraController&) = delete;

    // Main queue. `done` must be called once the frame has been dealt with.
    FrameHandler onFrame;
    StateHandler onState;

    // Begins a capture; `orientation` 1 portrait, 2 upside down, 3 landscape
    // right, 4 landscape left. Off the main queue it is re-posted there.
    void start(Lens lens, std::int64_t orientation);
    // Ends any capture. Any thread.
    void stop();
    // The application went to the background: capture stops, with no error.
    void applicationDidEnterBackground() { stop(); }

    IPadCameraPolicy policy() const;
    // True while `epoch` is the current one and its capture is active.
    bool isCurrent(std::uint64_t epoch) const;

    explicit IPadCameraController(Services services);  // through create()

private:
    struct SampleReceiver;
    struct CaptureState;

    ApplicationState applicationState() const;
    void permissionResult(bool granted, std::uint64_t epoch, Lens lens, std::int64_t orientation);
    void configureAndStart(std::uint64_t epoch, Lens lens, std::int64_t orientation);
    // `now`: the uptime at which the camera delivered the picture.
    void receive(camera::CaptureImage image, double now, std::uint64_t epoch, Lens lens,
                 std::int64_t orientation);
    void scheduleDelivery();
    void handOut(std::uint64_t deliveryID);
    void completeDelivery(std::uint64_t deliveryID);
    void fail(std::uint64_t epoch, const std::string& message);
    void publish(bool active, std::optional<std::string> error, std::uint64_t epoch);
    // Capture queue: the session and its sample receiver are gone afterwards.
    static void stopSession(CaptureState& state);
    void postSessionTearDown(std::optional<std::uint64_t> onlyInEpoch);

    const std::shared_ptr<DispatchQueue> mainQueue_;
    const std::shared_ptr<camera::CaptureBackend> backend_;
    std::shared_ptr<ThreadQueue> ownedCaptureQueue_;
    std::shared_ptr<DispatchQueue> captureQueue_;
    Encoder encoder_;
    const std::function<ApplicationState()> applicationState_;

    mutable std::mutex lock_;
    IPadCameraPolicy policy_;                  // guarded by lock_
    std::optional<Frame> latestFrame_;         // guarded by lock_
    std::optional<std::uint64_t> deliveryID_;  // guarded by lock_
    std::uint64_t nextDeliveryID_ = 0;         // guarded by lock_

    // Touched only on the capture queue.
    const std::shared_ptr<CaptureState> capture_;
};

}  // namespace slate::media
