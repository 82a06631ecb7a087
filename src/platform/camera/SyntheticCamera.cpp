#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/camera/CameraCapture.h"

namespace slate::camera {

// One worker thread per running session; frames queue up to a small bound
// and the oldest is dropped, as a camera drops frames nobody reads.
struct SyntheticCamera::Impl {
    static constexpr std::size_t kMaxQueued = 4;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Frame> frames;  // guarded by mutex
    FrameHandler handler;      // guarded by mutex
    StopHandler stopped;       // guarded by mutex
    bool running = false;      // guarded by mutex
    std::optional<CameraError> fault;    // guarded by mutex; reported after the queued frames
    std::optional<CameraError> refusal;  // guarded by mutex
    std::thread worker;

    void run() {
        std::unique_lock lock(mutex);
        while (running) {
            wake.wait(lock, [this] { return !running || !frames.empty() || fault; });
            if (!running) break;
            if (frames.empty()) {
                // The fault: the camera ends itself, as a device that failed
                // mid-capture does; stop() later only joins this thread.
                const CameraError error = *fault;
                fault.reset();
                StopHandler report = std::move(stopped);
                lock.unlock();
                if (report) report(error);
                return;
            }
            Frame frame = std::move(frames.front());
            frames.pop_front();
            FrameHandler current = handler;
            lock.unlock();
            current(frame);
            lock.lock();
        }
    }
};

SyntheticCamera::SyntheticCamera() : impl_(std::make_shared<Impl>()) {}

SyntheticCamera::~SyntheticCamera() {
    stop();
}

Status<CameraError> SyntheticCamera::start(FrameHandler handler, StopHandler stopped) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->running) return {};
    if (impl_->refusal) return fail(*impl_->refusal);
    impl_->handler = std::move(handler);
    impl_->stopped = std::move(stopped);
    impl_->running = true;
    impl_->worker = std::thread([impl = impl_] { impl->run(); });
    return {};
}

void SyntheticCamera::stop() {
    std::thread worker;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->running) return;
        impl_->running = false;
        impl_->frames.clear();
        impl_->fault.reset();
        impl_->stopped = nullptr;
        worker = std::move(impl_->worker);
    }
    impl_->wake.notify_all();
    if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();  // stopped from its own handler: it ends after the handler returns
    } else if (worker.joinable()) {
        worker.join();
    }
}

bool SyntheticCamera::isRunning() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->running;
}

void SyntheticCamera::feed(Frame frame) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->frames.size() == Impl::kMaxQueued) impl_->frames.pop_front();
        impl_->frames.push_back(std::move(frame));
    }
    impl_->wake.notify_all();
}

void SyntheticCamera::fault(CameraError error) {
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->running) return;
        impl_->fault = error;
    }
    impl_->wake.notify_all();
}

void SyntheticCamera::refuseStart(std::optional<CameraError> error) {
    std::lock_guard lock(impl_->mutex);
    impl_->refusal = error;
}

Frame frameFromRGBA(int width, int height, ByteView rgba) {
    Frame frame;
    if (width <= 0 || height <= 0 || rgba.size() < std::size_t(width) * std::size_t(height) * 4) return frame;
    frame.width = width;
    frame.height = height;
    frame.luma.resize(std::size_t(width) * std::size_t(height));
    for (std::size_t i = 0; i < frame.luma.size(); ++i) {
        const auto* p = rgba.data() + i * 4;
        // Transparent pixels count as white paper behind the code.
        const unsigned alpha = p[3];
        const unsigned y = (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u;
        frame.luma[i] = static_cast<std::uint8_t>((y * alpha + 255u * (255u - alpha)) / 255u);
    }
    return frame;
}

}  // namespace slate::camera
