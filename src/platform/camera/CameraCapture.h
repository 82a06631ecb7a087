#pragma once
// In place of the tablet's capture session: a camera that delivers
// grey-scale frames to a handler on a thread of its own. Two sources: a
// V4L2 device, and a synthetic source that delivers the images it is fed
// (tests, and the program's one-image scan).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate::camera {

// One picture: 8-bit luminance, rows top to bottom, `width` bytes each.
struct Frame {
    int width = 0;
    int height = 0;
    Bytes luma;
};

enum class CameraError {
    noDevice,     // no camera, or it cannot be opened
    denied,       // the user may not use the camera (a device node they may not open)
    unsupported,  // it offers no format we can read
    io,           // reading frames failed
};

class CameraCapture {
public:
    using FrameHandler = std::function<void(const Frame&)>;
    // The camera stopped by itself (reading frames failed, the device went):
    // called at most once per start, on the camera's thread, after the last
    // frame and never after stop() returned.
    using StopHandler = std::function<void(CameraError)>;
    virtual ~CameraCapture() = default;
    // Starts delivering frames to `handler`, on the camera's own thread.
    // Starting a running camera changes nothing.
    virtual Status<CameraError> start(FrameHandler handler, StopHandler stopped) = 0;
    // Stops delivery; no handler call starts after stop() returns. Idempotent.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

// The V4L2 device at `path` (for example "/dev/video0").
std::unique_ptr<CameraCapture> makeV4L2Camera(std::string path);

// A camera whose frames are the ones given to feed().
class SyntheticCamera final : public CameraCapture {
public:
    SyntheticCamera();
    ~SyntheticCamera() override;
    Status<CameraError> start(FrameHandler handler, StopHandler stopped) override;
    void stop() override;
    bool isRunning() const override;
    // Queues `frame` (at most four wait; the oldest goes first) for delivery
    // on the camera's thread once it runs; stop() drops what waits.
    void feed(Frame frame);
    // A runtime fault: once the frames queued now are delivered, the camera
    // stops by itself and reports `error` to its stop handler.
    void fault(CameraError error = CameraError::io);
    // The next starts fail with `error` (none: they work again).
    void refuseStart(std::optional<CameraError> error);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The RGBA picture as luminance (ITU-R BT.601 weights).
Frame frameFromRGBA(int width, int height, ByteView rgba);

}  // namespace slate::camera
