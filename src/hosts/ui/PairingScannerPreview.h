#pragma once
// The scanner's camera as the screen sees it: every frame still goes to the
// scanner's handler, and the newest one also becomes a grey picture for the
// preview. Pictures are made on the camera's thread; the main queue gets at
// most one waiting hand-over, which takes the newest picture when it runs,
// so a slow main queue skips pictures instead of queueing them.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/DispatchQueue.h"
#include "platform/camera/CameraCapture.h"
#include "platform/ui/Image.h"

namespace slate {

class PairingScannerPreview final : public camera::CameraCapture {
public:
    using PictureHandler = std::function<void(ui::Image)>;

    PairingScannerPreview(std::shared_ptr<camera::CameraCapture> camera, std::shared_ptr<DispatchQueue> main);

    // Gets each newest picture on the main queue; set before start().
    void setPictureHandler(PictureHandler handler);

    Status<camera::CameraError> start(FrameHandler handler, StopHandler stopped) override;
    void stop() override;
    bool isRunning() const override;

    // A grey frame as an opaque picture; none for an empty or short frame.
    static std::optional<ui::Image> picture(const camera::Frame& frame);

private:
    struct Shared {
        std::mutex mutex;
        std::optional<ui::Image> newest;
        bool handOverWaiting = false;
        PictureHandler handler;
    };

    const std::shared_ptr<camera::CameraCapture> camera_;
    const std::shared_ptr<DispatchQueue> main_;
    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace slate
