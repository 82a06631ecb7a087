// A V4L2 camera read through libv4l2, which converts whatever the device
// offers into the grey-scale format we ask for.

#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/Log.h"
#include "platform/camera/CameraCapture.h"

namespace slate::camera {

namespace {

constexpr const char* kLogV4L2Camera = "Camera";

class V4L2Camera final : public CameraCapture {
public:
    explicit V4L2Camera(std::string path) : path_(std::move(path)) {}
    ~V4L2Camera() override { stop(); }

    Status<CameraError> start(FrameHandler handler, StopHandler stopped) override {
        std::lock_guard lock(mutex_);
        if (running_) return {};
        // Non-blocking, so v4l2_read() returns EAGAIN instead of waiting, and the loop goes back
        // to poll() and the stop flag.
        const int fd = v4l2_open(path_.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) {
            // A node the user may not open is this system's refused camera
            // permission, which the user can grant; anything else is no camera.
            if (errno == EACCES || errno == EPERM) {
                log::warning(kLogV4L2Camera, "the camera at %s may not be opened", path_.c_str());
                return fail(CameraError::denied);
            }
            log::warning(kLogV4L2Camera, "no camera at %s", path_.c_str());
            return fail(CameraError::noDevice);
        }
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // A request only: the driver may pick another size, which is read back from `format` after
        // the ioctl.
        format.fmt.pix.width = 1280;
        format.fmt.pix.height = 720;
        format.fmt.pix.pixelformat = V4L2_PIX_FMT_GREY;
        format.fmt.pix.field = V4L2_FIELD_ANY;
        // libv4l2 may answer with another pixel format when it cannot convert. Any format other
        // than GREY, or a zero size, is rejected and the node closed.
        if (v4l2_ioctl(fd, VIDIOC_S_FMT, &format) != 0 || format.fmt.pix.pixelformat != V4L2_PIX_FMT_GREY ||
            format.fmt.pix.width == 0 || format.fmt.pix.height == 0) {
            v4l2_close(fd);
            log::warning(kLogV4L2Camera, "the camera offers no grey-scale frames");
            return fail(CameraError::unsupported);
        }
        fd_ = fd;
        width_ = int(format.fmt.pix.width);
        height_ = int(format.fmt.pix.height);
        // A bytesperline of 0 means no padding was reported, so rows are taken as packed at the
        // width.
        stride_ = format.fmt.pix.bytesperline ? int(format.fmt.pix.bytesperline) : width_;
        running_ = true;
        // Reset so that a camera stopped earlier can start again.
        stopping_ = false;
        // The handlers move into the thread's lambda and live as long as the worker.
        worker_ = std::thread(
            [this, handler = std::move(handler), stopped = std::move(stopped)] { run(handler, stopped); });
        return {};
    }

    void stop() override {
        std::thread worker;
        {
            std::lock_guard lock(mutex_);
            // After a read fault running_ stays true, so stop() still joins the worker and closes
            // the node.
            if (!running_) return;
            running_ = false;
            stopping_ = true;
            worker = std::move(worker_);
        }
        // The join happens before the close, so run() never polls a closed descriptor. The wait is
        // bounded by the 100 ms poll time-out.
        if (worker.joinable()) worker.join();
        v4l2_close(fd_);
        fd_ = -1;
    }

    bool isRunning() const override {
        std::lock_guard lock(mutex_);
        return running_;
    }

private:
    // Reads frames with read() I/O until stopped; a poll time-out of 100 ms
    // bounds how long stop() waits.
    // A read error or a device that went away ends the capture and tells
    // `stopped`, once.
    void run(const FrameHandler& handler, const StopHandler& stopped) {
        // Sized for padded rows: stride × height.
        Bytes buffer(std::size_t(stride_) * std::size_t(height_));
        const auto fault = [&] {
            log::warning(kLogV4L2Camera, "reading the camera failed");
            // A fault seen while stop() is under way is not reported.
            if (!stopping_ && stopped) stopped(CameraError::io);
        };
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready < 0 && errno == EINTR) continue;
            // POLLERR, POLLHUP or POLLNVAL mean the device is gone or broken.
            if (ready < 0 || (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))) {
                fault();
                break;
            }
            if (ready == 0) continue;
            const auto got = v4l2_read(fd_, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                fault();
                break;
            }
            // A short read is not a whole frame and is dropped.
            if (std::size_t(got) < buffer.size()) continue;
            Frame frame{width_, height_, Bytes(std::size_t(width_) * std::size_t(height_))};
            // Drops the row padding: with width 1280 and stride 1344, 1280 of every 1344 bytes are
            // copied.
            for (int row = 0; row < height_; ++row) {
                std::copy_n(buffer.data() + std::size_t(row) * stride_, width_,
                            frame.luma.data() + std::size_t(row) * width_);
            }
            // Runs on the worker, and the next frame is read only after it returns.
            handler(frame);
        }
    }

    const std::string path_;
    mutable std::mutex mutex_;
    bool running_ = false;  // guarded by mutex_
    // Atomic because the worker reads it without mutex_.
    std::atomic<bool> stopping_{false};
    int fd_ = -1;
    int width_ = 0, height_ = 0, stride_ = 0;
    std::thread worker_;
};

}  // namespace

std::unique_ptr<CameraCapture> makeV4L2Camera(std::string path) {
    return std::make_unique<V4L2Camera>(std::move(path));
}

}  // namespace slate::camera
