#pragma once
// In place of the tablet's video capture device and session: colour video
// for the tablet camera preview. A backend answers the camera permission
// and configures one session at a time for a lens; a session delivers 32-bit
// BGRA pictures on a thread of its own until it is stopped, and reports a
// runtime error or interruption once.
//
// Two backends: a V4L2 device (one configured device node per lens), and a
// synthetic one (a moving pattern with a frame counter, with injectable
// faults) for tests and for demonstrations without a camera.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate::camera {

enum class CaptureLens { front, back };

enum class CaptureAuthorization { notDetermined, authorized, denied };

// One picture: 32-bit BGRA, rows top to bottom, `stride` bytes apart.
struct CaptureImage {
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    Bytes bgra;
};

struct CaptureError {
    enum class Kind {
        noDevice,           // no camera for the lens
        presetUnsupported,  // it cannot capture 640 x 480
        cannotAddOutput,    // the picture cannot be delivered as BGRA
        device,             // the device refused; `description` says why
    };
    Kind kind = Kind::noDevice;
    std::string description;
};

struct CaptureRequest {
    CaptureLens lens = CaptureLens::front;
    int width = 640;
    int height = 480;
    int framesPerSecond = 15;
};

struct CaptureHandlers {
    // One picture, on the session's thread. Pictures that arrive while this
    // is still busy are the handler's to discard.
    std::function<void(CaptureImage image)> onSample;
    // The capture broke off (device gone, read error); at most once, on the
    // session's thread. No picture follows it.
    std::function<void()> onInterruption;
};

class CaptureSession {
public:
    virtual ~CaptureSession() = default;  // stops it first
    // Starts delivering; true when the session runs.
    virtual bool startRunning() = 0;
    // Stops delivering: no handler call starts after it returns. Idempotent.
    // Not to be called from a handler.
    virtual void stopRunning() = 0;
};

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    virtual CaptureAuthorization authorization() = 0;
    // Asks the user; `answer` runs once, on any thread.
    virtual void requestAccess(std::function<void(bool granted)> answer) = 0;
    // A session for `request`, configured and not yet running.
    virtual Result<std::unique_ptr<CaptureSession>, CaptureError> configure(const CaptureRequest& request,
                                                                            CaptureHandlers handlers) = 0;
};

// V4L2 device nodes for the two lenses (an empty path: no such camera). The
// device's YUYV or MJPEG pictures are converted to BGRA; 15 frames per second
// are asked for. A node the user may not open reads as refused permission;
// a device that disappears while capturing interrupts the session.
std::unique_ptr<CaptureBackend> makeV4L2CaptureBackend(std::string frontDevice, std::string backDevice);

// A camera that draws its own pictures: a moving diagonal pattern with the
// picture's running number in large digits.
class SyntheticCaptureBackend final : public CaptureBackend {
public:
    struct Faults {
        CaptureAuthorization authorization = CaptureAuthorization::authorized;
        bool grantOnRequest = true;  // the user's answer when asked
        bool noDevice = false;
        bool presetUnsupported = false;
        std::optional<std::string> deviceError;  // configuration fails with this description
        bool notRunning = false;                 // startRunning() fails
        // After this many pictures the session reports a runtime error and
        // delivers no more; 0 never.
        int interruptAfterFrames = 0;
        // Runs inside configure() (a test stops the camera there).
        std::function<void()> duringConfigure;
    };

    // `paced`: a thread delivers 15 pictures a second; otherwise nothing is
    // delivered until deliverFrame() is called (tests on a virtual clock).
    explicit SyntheticCaptureBackend(bool paced = true);
    ~SyntheticCaptureBackend() override;

    void setFaults(Faults faults);
    // Delivers one picture now, on the calling thread, to the running
    // session; false when none runs.
    bool deliverFrame();
    // Interrupts the running session now (calling thread).
    bool interrupt();
    int sessionsConfigured() const;
    int accessRequests() const;

    CaptureAuthorization authorization() override;
    void requestAccess(std::function<void(bool granted)> answer) override;
    Result<std::unique_ptr<CaptureSession>, CaptureError> configure(const CaptureRequest& request,
                                                                    CaptureHandlers handlers) override;

    struct Shared;

private:
    const bool paced_;
    std::shared_ptr<Shared> shared_;
};

// The synthetic picture number `index` (from 1) at `width` x `height`.
CaptureImage drawSyntheticPicture(std::uint64_t index, int width, int height);

}  // namespace slate::camera
