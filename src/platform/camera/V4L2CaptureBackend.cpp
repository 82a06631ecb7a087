// The tablet camera on a V4L2 device: 640 x 480 YUYV (converted with
// libswscale) or MJPEG (decoded with TurboJPEG) into BGRA, 15 frames per
// second where the driver lets us choose, memory-mapped streaming buffers
// read on a thread of the session's own.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}
#include <turbojpeg.h>

#include "platform/Log.h"
#include "platform/SwscaleRoom.h"
#include "platform/camera/CaptureBackend.h"

namespace slate::camera {

namespace {

constexpr const char* kLog = "Camera";
constexpr unsigned kBufferCount = 4;

// Repeats the ioctl for as long as a signal interrupts it (EINTR), so callers see only real
// failures, with errno still set for them to read.
int xioctl(int fd, unsigned long request, void* arg) {
    int result;
    do {
        result = ::ioctl(fd, request, arg);
    } while (result < 0 && errno == EINTR);
    return result;
}

// One streaming buffer mapped from the driver. The data pointer starts as MAP_FAILED, so a cleanup
// pass can unmap only the entries whose mmap succeeded.
struct Mapped {
    void* data = MAP_FAILED;
    std::size_t length = 0;
};

// One open device that has already been configured. startRunning queues every mapped buffer and
// starts a reading thread. That thread converts each filled buffer to BGRA, hands it to onSample
// and gives the buffer back to the driver. stopRunning joins the thread before it turns streaming
// off.
class V4L2Session final : public CaptureSession {
public:
    V4L2Session(int fd, std::uint32_t format, int width, int height, std::size_t stride,
                std::vector<Mapped> buffers, CaptureHandlers handlers)
        : fd_(fd),
          format_(format),
          width_(width),
          height_(height),
          stride_(stride),
          buffers_(std::move(buffers)),
          handlers_(std::move(handlers)) {}

    // The reading thread is stopped first, so no frame is still being read out of a buffer while
    // it is unmapped. Only then are the buffers, the descriptor and the converters released.
    ~V4L2Session() override {
        stopRunning();
        for (auto& buffer : buffers_) {
            if (buffer.data != MAP_FAILED) ::munmap(buffer.data, buffer.length);
        }
        ::close(fd_);
        if (scaler_) sws_freeContext(scaler_);
        if (decoder_) tjDestroy(decoder_);
    }

    bool startRunning() override {
        std::lock_guard lock(mutex_);
        // A second start while running does nothing. After a stop, every buffer is queued again,
        // because STREAMOFF hands all of them back from the driver.
        if (running_) return true;
        for (unsigned i = 0; i < buffers_.size(); ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            if (xioctl(fd_, VIDIOC_QBUF, &buffer) < 0) return false;
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) {
            log::warning(kLog, "the camera does not start streaming (errno %d)", errno);
            return false;
        }
        running_ = true;
        // stopping_ is cleared before the thread exists; otherwise a value left over from the last
        // stop would end the new loop at once.
        stopping_ = false;
        worker_ = std::thread([this] { run(); });
        return true;
    }

    // The thread is moved out under the lock but joined outside it. The join can wait up to one
    // 100 ms poll timeout, and other calls are not held up on the mutex during that wait.
    void stopRunning() override {
        std::thread worker;
        {
            std::lock_guard lock(mutex_);
            if (!running_) return;
            running_ = false;
            stopping_ = true;
            worker = std::move(worker_);
        }
        if (worker.joinable()) worker.join();
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(fd_, VIDIOC_STREAMOFF, &type);
    }

private:
    // Runs on the session's own thread until stopping_ is set. It polls the nonblocking
    // descriptor, takes one filled buffer, converts it and queues it again. A hang-up or a failed
    // dequeue or requeue reports an interruption and ends the loop.
    void run() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);  // bounds how long a stop waits
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
            if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                interrupt("the camera went away");
                return;
            }
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd_, VIDIOC_DQBUF, &buffer) < 0) {
                // The descriptor is opened O_NONBLOCK, so a dequeue with no frame ready yet
                // returns EAGAIN instead of blocking; this is not a failure.
                if (errno == EAGAIN) continue;
                interrupt(errno == ENODEV ? "the camera was unplugged" : "reading the camera failed");
                return;
            }
            // A buffer the driver flagged as an error, or an index outside the mapped set, is
            // skipped. It is still queued again below, so the driver does not run out of buffers.
            if (buffer.index < buffers_.size() && !(buffer.flags & V4L2_BUF_FLAG_ERROR)) {
                auto image =
                    convert(static_cast<const std::uint8_t*>(buffers_[buffer.index].data), buffer.bytesused);
                if (image && handlers_.onSample) handlers_.onSample(std::move(*image));
            }
            if (xioctl(fd_, VIDIOC_QBUF, &buffer) < 0) {
                interrupt(errno == ENODEV ? "the camera was unplugged" : "the camera refused a buffer");
                return;
            }
        }
    }

    // Logs the reason and calls onInterruption on the reading thread. The loop returns right after
    // every call.
    void interrupt(const char* why) {
        log::warning(kLog, "%s", why);
        if (handlers_.onInterruption) handlers_.onInterruption();
    }

    // Returns nullopt, dropping the frame, when the data is short or malformed. The picture is
    // always width_ x height_ in BGRA with a stride of width * 4. For 640 x 480 that is 2560 bytes
    // per row and 1228800 bytes in all.
    std::optional<CaptureImage> convert(const std::uint8_t* data, std::size_t size) {
        CaptureImage image{width_, height_, std::size_t(width_) * 4, {}};
        image.bgra.resize(image.stride * std::size_t(height_));
        if (format_ == V4L2_PIX_FMT_MJPEG) {
            if (!decoder_) decoder_ = tjInitDecompress();
            int w = 0, h = 0, subsampling = 0, colorspace = 0;
            // A JPEG whose header gives another size than the configured one is dropped; otherwise
            // the decode could not fit the buffer sized above.
            if (!decoder_ || size == 0 ||
                tjDecompressHeader3(decoder_, data, static_cast<unsigned long>(size), &w, &h, &subsampling,
                                    &colorspace) != 0 ||
                w != width_ || h != height_) {
                return std::nullopt;
            }
            if (tjDecompress2(decoder_, data, static_cast<unsigned long>(size), image.bgra.data(), width_,
                              int(image.stride), height_, TJPF_BGRA, TJFLAG_FASTDCT) != 0) {
                return std::nullopt;
            }
            return image;
        }
        // A YUYV frame needs stride_ * height bytes. With 640 x 480 and a stride of 1280 that is
        // 614400; anything shorter is a partial frame.
        if (size < stride_ * std::size_t(height_)) return std::nullopt;
        // The scaler and the decoder are created on first use on the reading thread and kept for
        // later frames. The destructor frees them.
        if (!scaler_) {
            scaler_ = sws_getContext(width_, height_, AV_PIX_FMT_YUYV422, width_, height_, AV_PIX_FMT_BGRA,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
            if (!scaler_) return std::nullopt;
        }
        // libswscale reads and writes whole runs of pixels, past the end of
        // the last row: the driver's buffer is copied into one of ours with
        // room after it, and the picture is made with room that is then
        // cut off (the bytes stay allocated while libswscale writes).
        const std::size_t sourceBytes = stride_ * std::size_t(height_);
        source_.resize(bytesWithSwscaleRoom(stride_, std::size_t(height_)));
        std::memcpy(source_.data(), data, sourceBytes);
        image.bgra.resize(bytesWithSwscaleRoom(image.stride, std::size_t(height_)));
        const std::uint8_t* source[1] = {source_.data()};
        const int sourceStride[1] = {int(stride_)};
        std::uint8_t* target[1] = {image.bgra.data()};
        const int targetStride[1] = {int(image.stride)};
        sws_scale(scaler_, source, sourceStride, 0, height_, target, targetStride);
        image.bgra.resize(image.stride * std::size_t(height_));
        return image;
    }

    // The session owns this descriptor and closes it in its destructor.
    const int fd_;
    const std::uint32_t format_;
    const int width_, height_;
    const std::size_t stride_;
    std::vector<Mapped> buffers_;
    const CaptureHandlers handlers_;
    SwsContext* scaler_ = nullptr;  // reading thread only
    std::vector<std::uint8_t> source_;  // reading thread only: a YUYV frame with room after it
    tjhandle decoder_ = nullptr;    // reading thread only
    std::mutex mutex_;
    bool running_ = false;  // guarded by mutex_
    // Atomic because the reading thread checks it without taking mutex_.
    std::atomic<bool> stopping_{false};
    std::thread worker_;
};

// Maps the front and back lenses to device node paths. An empty path means that lens has no
// device.
class V4L2CaptureBackend final : public CaptureBackend {
public:
    V4L2CaptureBackend(std::string front, std::string back)
        : front_(std::move(front)), back_(std::move(back)) {}

    // There is no prompt: the device node's permissions decide.
    CaptureAuthorization authorization() override {
        // Only EACCES counts as denied. A missing node or any other access error still reports
        // authorized, and opening it later then fails in configure.
        for (const auto* path : {&front_, &back_}) {
            if (!path->empty() && ::access(path->c_str(), R_OK | W_OK) != 0 && errno == EACCES)
                return CaptureAuthorization::denied;
        }
        return CaptureAuthorization::authorized;
    }

    // Answers at once on the calling thread; there is nothing to wait for.
    void requestAccess(std::function<void(bool)> answer) override {
        answer(authorization() == CaptureAuthorization::authorized);
    }

    Result<std::unique_ptr<CaptureSession>, CaptureError> configure(const CaptureRequest& request,
                                                                    CaptureHandlers handlers) override {
        using Kind = CaptureError::Kind;
        const std::string& path = request.lens == CaptureLens::back ? back_ : front_;
        if (path.empty()) return std::unexpected(CaptureError{Kind::noDevice, "no device node"});
        // O_NONBLOCK lets the reading thread get EAGAIN instead of blocking on a dequeue.
        // O_CLOEXEC keeps the descriptor out of child processes.
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EACCES || error == EPERM)
                return std::unexpected(
                    CaptureError{Kind::device, "无法打开摄像头：" + std::string(std::strerror(error))});
            return std::unexpected(CaptureError{Kind::noDevice, std::strerror(error)});
        }
        // Every failure after a successful open goes through this, so the descriptor is closed on
        // each error path.
        auto failed = [fd](CaptureError error) {
            ::close(fd);
            return std::unexpected(std::move(error));
        };
        v4l2_capability caps{};
        if (xioctl(fd, VIDIOC_QUERYCAP, &caps) < 0 || !(caps.capabilities & V4L2_CAP_VIDEO_CAPTURE) ||
            !(caps.capabilities & V4L2_CAP_STREAMING)) {
            return failed({Kind::noDevice, "not a streaming capture device"});
        }
        v4l2_format format{};
        bool chosen = false;
        // YUYV is tried first and MJPEG second. A format counts only if the driver kept both the
        // pixel format and the exact requested size, because S_FMT may quietly change either one.
        for (const std::uint32_t pixel : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}) {
            format = {};
            format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            format.fmt.pix.width = std::uint32_t(request.width);
            format.fmt.pix.height = std::uint32_t(request.height);
            format.fmt.pix.pixelformat = pixel;
            format.fmt.pix.field = V4L2_FIELD_NONE;
            if (xioctl(fd, VIDIOC_S_FMT, &format) == 0 && format.fmt.pix.pixelformat == pixel &&
                format.fmt.pix.width == std::uint32_t(request.width) &&
                format.fmt.pix.height == std::uint32_t(request.height)) {
                chosen = true;
                break;
            }
        }
        if (!chosen) return failed({Kind::presetUnsupported, "no 640x480 YUYV or MJPEG"});

        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_G_PARM, &parm) == 0 && (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
            // The frame time is a fraction of a second: 15 frames per second becomes 1/15.
            parm.parm.capture.timeperframe = {1, std::uint32_t(request.framesPerSecond)};
            xioctl(fd, VIDIOC_S_PARM, &parm);  // a device that keeps its rate keeps it
        }

        v4l2_requestbuffers req{};
        req.count = kBufferCount;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        // The driver may grant a number of buffers other than kBufferCount. req.count is what was
        // actually granted, so the mapping loop below uses it.
        if (xioctl(fd, VIDIOC_REQBUFS, &req) < 0 || req.count == 0)
            return failed({Kind::cannotAddOutput, "no capture buffers"});
        std::vector<Mapped> buffers(req.count);
        for (unsigned i = 0; i < req.count; ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            if (xioctl(fd, VIDIOC_QUERYBUF, &buffer) == 0) {
                buffers[i].length = buffer.length;
                buffers[i].data =
                    ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buffer.m.offset);
            }
            // This also catches a failed QUERYBUF, since the entry then still holds MAP_FAILED.
            // Every buffer mapped so far is unmapped before the descriptor is closed.
            if (buffers[i].data == MAP_FAILED) {
                for (auto& mapped : buffers) {
                    if (mapped.data != MAP_FAILED) ::munmap(mapped.data, mapped.length);
                }
                return failed({Kind::cannotAddOutput, "capture buffers cannot be mapped"});
            }
        }
        // A driver that reports no bytesperline is taken to pack YUYV at 2 bytes per pixel: 640 *
        // 2 = 1280.
        const std::size_t stride =
            format.fmt.pix.bytesperline ? format.fmt.pix.bytesperline : std::size_t(request.width) * 2;
        return std::make_unique<V4L2Session>(fd, format.fmt.pix.pixelformat, request.width, request.height,
                                             stride, std::move(buffers), std::move(handlers));
    }

private:
    const std::string front_;
    const std::string back_;
};

}  // namespace

std::unique_ptr<CaptureBackend> makeV4L2CaptureBackend(std::string frontDevice, std::string backDevice) {
    return std::make_unique<V4L2CaptureBackend>(std::move(frontDevice), std::move(backDevice));
}

}  // namespace slate::camera
