/*
 * Provides a camera that needs no hardware: it draws BGRA pictures (a diagonal gradient with the
 * running number on a white plate), and its sessions hand them out from a paced worker thread or
 * one at a time through deliverFrame(). The backend and its sessions share one Shared block under
 * one mutex, which holds the fault settings, the started session and two counters. configure()
 * takes a copy of the faults, so a later setFaults() leaves sessions that already exist unchanged.
 * A session's delivery mutex keeps pictures, interruptions and the end of stopRunning() in
 * sequence, so no handler call is still running after stopRunning() returns.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/camera/CaptureBackend.h"

namespace slate::camera {

namespace {

// 3 x 5 dot digits, one row per 3 bits, top row first.
constexpr std::uint16_t kDigits[10] = {
    0b111'101'101'101'111, 0b010'110'010'010'111, 0b111'001'111'100'111, 0b111'001'111'001'111,
    0b101'101'111'001'001, 0b111'100'111'001'111, 0b111'100'111'101'111, 0b111'001'010'010'010,
    0b111'101'111'101'111, 0b111'101'111'001'111,
};

// Clips the rectangle to the image: x0 = 8 and w = 48 on a picture 40 wide paints columns 8 to 39.
// Blue, green and red are set to `value`, and alpha is left as it is.
void fillRect(CaptureImage& image, int x0, int y0, int w, int h, std::uint8_t value) {
    for (int y = std::max(0, y0); y < std::min(image.height, y0 + h); ++y) {
        std::uint8_t* row = image.bgra.data() + std::size_t(y) * image.stride;
        for (int x = std::max(0, x0); x < std::min(image.width, x0 + w); ++x) {
            row[x * 4 + 0] = row[x * 4 + 1] = row[x * 4 + 2] = value;
        }
    }
}

}  // namespace

CaptureImage drawSyntheticPicture(std::uint64_t index, int width, int height) {
    // The stride is exactly width × 4, so rows have no padding.
    CaptureImage image{width, height, std::size_t(width) * 4, {}};
    image.bgra.resize(image.stride * std::size_t(height));
    // The pattern moves 8 steps per picture and wraps at 256: picture 1 gives 8 and picture 32
    // gives 0, so the pattern repeats every 32 pictures.
    const int shift = int(index * 8 % 256);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = image.bgra.data() + std::size_t(y) * image.stride;
        for (int x = 0; x < width; ++x) {
            const int band = (x + y + shift) % 256;
            row[x * 4 + 0] = std::uint8_t(band);              // blue
            // Green rises from top to bottom and red from left to right, independent of the
            // picture number.
            row[x * 4 + 1] = std::uint8_t(y * 255 / height);  // green
            row[x * 4 + 2] = std::uint8_t(x * 255 / width);   // red
            row[x * 4 + 3] = 255;
        }
    }
    // The running number, black on a white plate in the top left corner.
    const std::string digits = std::to_string(index);
    constexpr int kDot = 8;
    // Each digit takes 4 dots (3 dots and a gap), plus one dot of left margin. Index 123 gives a
    // plate 3 × 32 + 8 = 104 wide and 56 high, which is 5 digit rows plus a margin above and
    // below.
    const int plateWidth = int(digits.size()) * 4 * kDot + kDot;
    fillRect(image, 8, 8, plateWidth, 7 * kDot, 255);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // to_string yields only the characters '0' to '9', so the index stays between 0 and 9.
        const std::uint16_t bits = kDigits[digits[i] - '0'];
        for (int r = 0; r < 5; ++r) {
            for (int c = 0; c < 3; ++c) {
                // Row r, column c maps to bit 14 − (3r + c), so the top-left dot is the highest of
                // the 15 bits.
                if (bits & (1u << (14 - (r * 3 + c))))
                    fillRect(image, 8 + kDot + int(i) * 4 * kDot + c * kDot, 8 + kDot + r * kDot, kDot, kDot,
                             0);
            }
        }
    }
    return image;
}

// Declared ahead of Shared, which only points to it.
class SyntheticSession;

// Held through a shared_ptr by the backend and by every session, so it lives as long as the last
// of them.
struct SyntheticCaptureBackend::Shared {
    std::mutex mutex;
    Faults faults;                        // guarded by mutex
    // The session that was started last. deliverFrame() and interrupt() act on it, and
    // stopRunning() clears it only while it still points to that session.
    SyntheticSession* running = nullptr;  // guarded by mutex
    int configured = 0;                   // guarded by mutex
    int requests = 0;                     // guarded by mutex
};

class SyntheticSession final : public CaptureSession {
public:
    // The fault values are the copy taken at configuration time.
    SyntheticSession(std::shared_ptr<SyntheticCaptureBackend::Shared> shared, CaptureRequest request,
                     CaptureHandlers handlers, bool paced, int interruptAfter, bool notRunning)
        : shared_(std::move(shared)),
          request_(request),
          handlers_(std::move(handlers)),
          paced_(paced),
          interruptAfter_(interruptAfter),
          notRunning_(notRunning) {}
    // Stops the session and joins the worker, which uses `this`, before the members go.
    ~SyntheticSession() override { stopRunning(); }

    bool startRunning() override {
        // The notRunning fault fails before any state changes. A second start returns true without
        // starting a second worker.
        if (notRunning_) return false;
        {
            std::lock_guard lock(mutex_);
            if (running_) return true;
            running_ = true;
        }
        {
            std::lock_guard lock(shared_->mutex);
            shared_->running = this;
        }
        // An unpaced session only registers itself and waits for deliverFrame().
        if (paced_) worker_ = std::thread([this] { run(); });
        return true;
    }

    void stopRunning() override {
        {
            // Unregisters first, so that deliverFrame() and interrupt() no longer find this
            // session; clearing running_ then wakes the worker out of wait_until().
            std::lock_guard lock(shared_->mutex);
            if (shared_->running == this) shared_->running = nullptr;
        }
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        wake_.notify_all();
        if (worker_.joinable()) worker_.join();
        // A manual delivery in progress on another thread ends before this returns.
        std::lock_guard delivering(deliveryMutex_);
    }

    // One picture on the calling thread; false once stopped or interrupted.
    bool deliver() {
        // Held through the whole handler call, so the final lock in stopRunning() waits for the
        // call to finish.
        std::lock_guard delivering(deliveryMutex_);
        {
            std::lock_guard lock(mutex_);
            if (!running_ || interrupted_) return false;
        }
        ++index_;
        // Counts the call that interrupts: with interruptAfter 3, pictures 1 to 3 arrive and the
        // fourth call interrupts and returns false.
        if (interruptAfter_ > 0 && index_ > std::uint64_t(interruptAfter_)) {
            interruptNow();
            return false;
        }
        if (handlers_.onSample)
            handlers_.onSample(drawSyntheticPicture(index_, request_.width, request_.height));
        return true;
    }

    // Takes the delivery mutex so that an interruption never overlaps a picture.
    bool interruptLocked() {
        std::lock_guard delivering(deliveryMutex_);
        return interruptNow();
    }

private:
    // The caller holds deliveryMutex_. The flag makes the interruption happen at most once, and
    // mutex_ is released before the handler runs.
    bool interruptNow() {
        {
            std::lock_guard lock(mutex_);
            if (!running_ || interrupted_) return false;
            interrupted_ = true;
        }
        if (handlers_.onInterruption) handlers_.onInterruption();
        return true;
    }

    void run() {
        using namespace std::chrono;
        const auto interval =
            duration_cast<steady_clock::duration>(duration<double>(1.0 / request_.framesPerSecond));
        auto next = steady_clock::now();
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // With the predicate, wait_until returns true only once running_ is false, and the
                // thread then ends.
                if (wake_.wait_until(lock, next, [this] { return !running_; })) return;
            }
            // False after an interruption or a stop ends the worker.
            if (!deliver()) return;
            // The deadline advances from the previous deadline, not from now, so a slow handler
            // does not make the pace drift. A late deadline makes the next wait return at once.
            next += interval;
        }
    }

    const std::shared_ptr<SyntheticCaptureBackend::Shared> shared_;
    const CaptureRequest request_;
    const CaptureHandlers handlers_;
    const bool paced_;
    const int interruptAfter_;
    const bool notRunning_;
    std::mutex deliveryMutex_;  // held while a picture or interruption is handed out
    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;      // guarded by mutex_
    bool interrupted_ = false;  // guarded by mutex_
    std::uint64_t index_ = 0;   // under deliveryMutex_
    std::thread worker_;
};

SyntheticCaptureBackend::SyntheticCaptureBackend(bool paced)
    : paced_(paced), shared_(std::make_shared<Shared>()) {}

// Sessions that still exist keep Shared alive through their own shared_ptr.
SyntheticCaptureBackend::~SyntheticCaptureBackend() = default;

// Applies to later calls of authorization(), requestAccess() and configure().
void SyntheticCaptureBackend::setFaults(Faults faults) {
    std::lock_guard lock(shared_->mutex);
    shared_->faults = std::move(faults);
}

bool SyntheticCaptureBackend::deliverFrame() {
    SyntheticSession* session = nullptr;
    {
        std::lock_guard lock(shared_->mutex);
        session = shared_->running;
    }
    // Manual delivery is for tests that stop sessions on the same thread.
    return session && session->deliver();
}

// The interruption handler runs on the calling thread. The result is false when no session runs or
// it was already interrupted.
bool SyntheticCaptureBackend::interrupt() {
    SyntheticSession* session = nullptr;
    {
        std::lock_guard lock(shared_->mutex);
        session = shared_->running;
    }
    return session && session->interruptLocked();
}

int SyntheticCaptureBackend::sessionsConfigured() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->configured;
}

int SyntheticCaptureBackend::accessRequests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
}

CaptureAuthorization SyntheticCaptureBackend::authorization() {
    std::lock_guard lock(shared_->mutex);
    return shared_->faults.authorization;
}

void SyntheticCaptureBackend::requestAccess(std::function<void(bool granted)> answer) {
    bool granted = false;
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->requests;
        granted = shared_->faults.grantOnRequest;
        // The answer becomes the authorization, so the next authorization() reports it.
        shared_->faults.authorization =
            granted ? CaptureAuthorization::authorized : CaptureAuthorization::denied;
    }
    // The synthetic user answers at once; the caller treats the answer as
    // arriving later, as a system prompt's does.
    answer(granted);
}

Result<std::unique_ptr<CaptureSession>, CaptureError> SyntheticCaptureBackend::configure(
    const CaptureRequest& request, CaptureHandlers handlers) {
    Faults faults;
    {
        std::lock_guard lock(shared_->mutex);
        // A copy, so that duringConfigure runs without the mutex held; a callback into setFaults()
        // would otherwise deadlock on the non-recursive mutex.
        faults = shared_->faults;
    }
    if (faults.duringConfigure) faults.duringConfigure();
    using Kind = CaptureError::Kind;
    if (faults.noDevice) return std::unexpected(CaptureError{Kind::noDevice, "no synthetic camera"});
    // Checks run in a fixed order: no device, then preset, then device error. Any size other than
    // 640 × 480 counts as an unsupported preset.
    if (faults.presetUnsupported || request.width != 640 || request.height != 480)
        return std::unexpected(CaptureError{Kind::presetUnsupported, "640x480 unsupported"});
    if (faults.deviceError) return std::unexpected(CaptureError{Kind::device, *faults.deviceError});
    {
        std::lock_guard lock(shared_->mutex);
        // Counts only configurations that succeed.
        ++shared_->configured;
    }
    return std::make_unique<SyntheticSession>(shared_, request, std::move(handlers), paced_,
                                              faults.interruptAfterFrames, faults.notRunning);
}

}  // namespace slate::camera
