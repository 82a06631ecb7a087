/*
 * Runs the tablet camera and hands its JPEG pictures to onFrame one at a time. Each start and stop
 * increments policy_.epoch under lock_. Every queued step (permission answer, configuration,
 * picture, state report, tear-down) carries the epoch it belongs to and lapses once that epoch no
 * longer matches. Starting, permission answers, onState reports and hand-out run on the main
 * queue, while configuring, running, pacing and encoding run on the capture queue. Only the newest
 * encoded picture is kept, and the next hand-out waits for onFrame's completion.
 */
#include "media/IPadCameraController.h"

#include <atomic>

#include "media/JPEGStillEncoder.h"
#include "platform/Log.h"

namespace slate::media {

namespace {
constexpr const char* kLog = "IPadCamera";
}

// Registered with the session: forwards every picture, with the epoch, lens
// and orientation of the start that made it, to the capture queue. A picture
// that arrives while the previous one still waits there is late and dropped.
struct IPadCameraController::SampleReceiver {
    std::weak_ptr<IPadCameraController> owner;
    std::weak_ptr<DispatchQueue> captureQueue;  // weak: the queue may hold the session
    std::uint64_t epoch = 0;
    Lens lens = Lens::front;
    std::int64_t orientation = 1;
    // Set by the session callback with exchange, so at most one picture waits on the capture
    // queue; it is cleared there before the picture is handled.
    std::atomic<bool> waiting{false};
    // Cleared when the session is stopped or its configuration fails or is superseded; pictures
    // already queued are then dropped too.
    std::atomic<bool> attached{true};
};

struct IPadCameraController::CaptureState {
    std::unique_ptr<camera::CaptureSession> session;
    std::shared_ptr<SampleReceiver> receiver;
    // Minus infinity lets the first picture of a session pass the spacing check.
    double lastFrameTime = -std::numeric_limits<double>::infinity();
    std::uint64_t sequence = 0;
};

std::shared_ptr<IPadCameraController> IPadCameraController::create(Services services) {
    return std::make_shared<IPadCameraController>(std::move(services));
}

IPadCameraController::IPadCameraController(Services services)
    : mainQueue_(std::move(services.mainQueue)),
      backend_(std::move(services.backend)),
      captureQueue_(std::move(services.captureQueue)),
      encoder_(std::move(services.encoder)),
      applicationState_(std::move(services.applicationState)),
      capture_(std::make_shared<CaptureState>()) {
    // Without a given queue, the controller runs its own, which the destructor waits on and stops.
    if (!captureQueue_) {
        ownedCaptureQueue_ = std::make_shared<ThreadQueue>(kCaptureQueueLabel);
        captureQueue_ = ownedCaptureQueue_;
    }
    if (!encoder_) {
        encoder_ = [jpeg = std::make_shared<JPEGStillEncoder>()](const camera::CaptureImage& image,
                                                                 double quality) {
            return jpeg->encode(image, quality);
        };
    }
}

IPadCameraController::~IPadCameraController() {
    // Releasing the controller ends its session: no picture is delivered
    // after this, whatever thread the last reference went on.
    auto state = capture_;
    // On the capture queue, the session stops now. An owned queue is waited on and then stopped. A
    // shared queue gets the stop posted, holding the state by shared pointer because the
    // controller itself is gone by then.
    if (captureQueue_->isCurrent()) {
        stopSession(*state);
    } else if (ownedCaptureQueue_) {
        ownedCaptureQueue_->sync([state] { stopSession(*state); });
        ownedCaptureQueue_->stop();
    } else {
        captureQueue_->async([state] { stopSession(*state); });
    }
}

IPadCameraController::ApplicationState IPadCameraController::applicationState() const {
    return applicationState_ ? applicationState_() : ApplicationState::active;
}

IPadCameraPolicy IPadCameraController::policy() const {
    std::lock_guard lock(lock_);
    return policy_;
}

bool IPadCameraController::isCurrent(std::uint64_t epoch) const {
    std::lock_guard lock(lock_);
    return policy_.epoch == epoch && policy_.phase == IPadCameraPolicy::Phase::active;
}

void IPadCameraController::start(Lens lens, std::int64_t orientation) {
    // Called from elsewhere, start is reposted to the main queue; the weak pointer makes it do
    // nothing if the controller is released first.
    if (!mainQueue_->isCurrent()) {
        mainQueue_->async([weak = weak_from_this(), lens, orientation] {
            if (auto self = weak.lock()) self->start(lens, orientation);
        });
        return;
    }
    if (applicationState() != ApplicationState::active) {
        log::info(kLog, "camera not started: the application is not active");
        stop();
        return;
    }
    log::info(kLog, "camera start lens=%s orientation=%lld", std::string(lensName(lens)).c_str(),
              static_cast<long long>(orientation));
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(lock_);
        // The new epoch makes every step still queued for an earlier start or stop lapse; the
        // phase stays permission until an answer arrives.
        epoch = ++policy_.epoch;
        policy_.phase = IPadCameraPolicy::Phase::permission;
        latestFrame_.reset();
        deliveryID_.reset();
    }
    publish(false, std::nullopt, epoch);
    // Any earlier session is gone before the new one is built.
    postSessionTearDown(std::nullopt);
    switch (backend_->authorization()) {
        case camera::CaptureAuthorization::notDetermined:
            // The answer may come on any thread, so it is moved to the main queue, and
            // permissionResult still checks the epoch there.
            backend_->requestAccess(
                [weak = weak_from_this(), main = mainQueue_, epoch, lens, orientation](bool granted) {
                    main->async([weak, granted, epoch, lens, orientation] {
                        if (auto self = weak.lock())
                            self->permissionResult(granted, epoch, lens, orientation);
                    });
                });
            break;
        case camera::CaptureAuthorization::authorized:
            permissionResult(true, epoch, lens, orientation);
            break;
        case camera::CaptureAuthorization::denied:
            permissionResult(false, epoch, lens, orientation);
            break;
    }
}

void IPadCameraController::permissionResult(bool granted, std::uint64_t epoch, Lens lens,
                                            std::int64_t orientation) {
    // If the application was backgrounded while asking, the start is abandoned instead of opening
    // the camera.
    if (applicationState() == ApplicationState::background) {
        stop();
        return;
    }
    bool wasAsking = false;
    {
        std::lock_guard lock(lock_);
        if (policy_.epoch != epoch) return;
        wasAsking = policy_.phase == IPadCameraPolicy::Phase::permission;
        // Only the first answer for the current start counts; a stop, a failure or a repeated
        // answer finds another epoch or phase and changes nothing.
        if (wasAsking)
            policy_.phase = granted ? IPadCameraPolicy::Phase::starting : IPadCameraPolicy::Phase::failed;
    }
    if (!wasAsking) return;
    if (!granted) {
        publish(false, std::string(kPermissionDeniedText), epoch);
        return;
    }
    captureQueue_->async([weak = weak_from_this(), epoch, lens, orientation] {
        if (auto self = weak.lock()) self->configureAndStart(epoch, lens, orientation);
    });
}

void IPadCameraController::configureAndStart(std::uint64_t epoch, Lens lens, std::int64_t orientation) {
    {
        std::lock_guard lock(lock_);
        if (policy_.epoch != epoch) return;
    }
    CaptureState& state = *capture_;
    // Whatever session is left from before is ended first, so at most one runs.
    stopSession(state);

    auto receiver = std::make_shared<SampleReceiver>();
    receiver->owner = weak_from_this();
    receiver->captureQueue = captureQueue_;
    receiver->epoch = epoch;
    receiver->lens = lens;
    receiver->orientation = orientation;
    camera::CaptureHandlers handlers;
    handlers.onSample = [receiver](camera::CaptureImage image) {
        auto queue = receiver->captureQueue.lock();
        // Refused when the queue is gone, the receiver was detached, or a picture already waits;
        // the exchange claims the waiting slot in one step.
        if (!queue || !receiver->attached || receiver->waiting.exchange(true)) return;
        // The picture's time is when the camera delivered it: the hop to the
        // capture queue adds no jitter to the pacing.
        const double delivered = queue->clock().uptime();
        queue->async([receiver, image = std::move(image), delivered]() mutable {
            receiver->waiting = false;
            if (!receiver->attached) return;
            if (auto self = receiver->owner.lock())
                self->receive(std::move(image), delivered, receiver->epoch, receiver->lens,
                              receiver->orientation);
        });
    };
    // A runtime error or an interruption of this session.
    handlers.onInterruption = [receiver] {
        auto queue = receiver->captureQueue.lock();
        if (!queue) return;
        queue->async([receiver] {
            if (auto self = receiver->owner.lock()) self->fail(receiver->epoch, kInterruptedText);
        });
    };

    camera::CaptureRequest request;
    request.lens = lens == Lens::back ? camera::CaptureLens::back : camera::CaptureLens::front;
    request.framesPerSecond = int(kFramesPerSecond);
    auto configured = backend_->configure(request, std::move(handlers));
    if (!configured) {
        using Kind = camera::CaptureError::Kind;
        const auto& error = configured.error();
        std::string text;
        // Each error kind maps to a fixed user text, except a device error, whose own description
        // is shown.
        switch (error.kind) {
            case Kind::noDevice:
                text = kNoCameraText;
                break;
            case Kind::presetUnsupported:
                text = kPresetUnsupportedText;
                break;
            case Kind::cannotAddOutput:
                text = kOutputText;
                break;
            case Kind::device:
                text = error.description;
                break;
        }
        log::warning(kLog, "camera configuration failed: %s", error.description.c_str());
        // Detaching first keeps any picture of the failed attempt from reaching receive.
        receiver->attached = false;
        fail(epoch, text);
        stopSession(state);
        return;
    }
    {
        std::lock_guard lock(lock_);
        // A stop or restart during configuration bumped the epoch; the session never runs and is
        // released when this returns.
        if (policy_.epoch != epoch) {
            // Stopped or restarted meanwhile: the new session is simply dropped.
            receiver->attached = false;
            return;
        }
    }
    state.session = std::move(*configured);
    state.receiver = receiver;
    state.lastFrameTime = -std::numeric_limits<double>::infinity();
    state.sequence = 0;

    const bool running = state.session->startRunning();
    bool active = false;
    {
        std::lock_guard lock(lock_);
        // The phase goes active only if the session runs and no stop, restart or failure changed
        // the epoch or phase meanwhile.
        if (running && policy_.epoch == epoch && policy_.phase == IPadCameraPolicy::Phase::starting) {
            policy_.phase = IPadCameraPolicy::Phase::active;
            active = true;
        }
    }
    if (active) {
        log::info(kLog, "camera running epoch=%llu", static_cast<unsigned long long>(epoch));
        publish(true, std::nullopt, epoch);
        return;
    }
    // fail reports only while this epoch is current and not already failed or stopped; the session
    // is ended either way.
    fail(epoch, kNotRunningText);
    stopSession(state);
}

void IPadCameraController::receive(camera::CaptureImage image, double now, std::uint64_t epoch, Lens lens,
                                   std::int64_t orientation) {
    {
        std::lock_guard lock(lock_);
        // Pictures from an old start, or arriving outside the active phase, are ignored.
        if (policy_.epoch != epoch || policy_.phase != IPadCameraPolicy::Phase::active) return;
    }
    if (image.width <= 0 || image.height <= 0 || image.bgra.empty()) return;
    CaptureState& state = *capture_;
    // Pacing example: were the spacing 0.1 s, pictures delivered at 1.00, 1.05 and 1.12 s would
    // keep the first and third, since 1.05 − 1.00 < 0.1 and 1.12 − 1.00 ≥ 0.1.
    if (now - state.lastFrameTime < kMinimumFrameSpacing) return;
    state.lastFrameTime = now;  // also when the encoding below fails

    auto jpeg = encoder_(image, kJPEGQuality);
    // An empty, failed or too large encoding is dropped, but it has still used its slot in the
    // pacing.
    if (!jpeg || jpeg->empty() || jpeg->size() > kMaximumJPEGBytes) return;
    // Numbers count encoded pictures of this session from 1; a frame replaced before hand-out
    // leaves a gap.
    const std::uint64_t sequence = ++state.sequence;
    {
        std::lock_guard lock(lock_);
        // Checked again because encoding ran without the lock, and a stop or restart may have come
        // meanwhile.
        if (policy_.epoch != epoch || policy_.phase != IPadCameraPolicy::Phase::active) return;
        Frame frame;
        frame.jpeg = std::move(*jpeg);
        frame.epoch = epoch;
        frame.sequence = sequence;
        frame.width = image.width;
        frame.height = image.height;
        frame.lens = lens;
        frame.mirrored = false;
        frame.orientation = orientation;
        frame.timestampSeconds = now;
        // Overwrites any frame not yet handed out, so only the newest one goes to onFrame.
        latestFrame_ = std::move(frame);
    }
    scheduleDelivery();
}

void IPadCameraController::scheduleDelivery() {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(lock_);
        // One delivery runs at a time: while one is posted or with onFrame, new frames wait in
        // latestFrame_, and completeDelivery schedules the newest.
        if (deliveryID_) return;
        if (!latestFrame_ || latestFrame_->epoch != policy_.epoch ||
            policy_.phase != IPadCameraPolicy::Phase::active) {
            return;
        }
        // A fresh id per delivery lets a late completion of an older one, after stop or fail
        // cleared deliveryID_, be told apart.
        id = ++nextDeliveryID_;
        deliveryID_ = id;
    }
    mainQueue_->async([weak = weak_from_this(), id] {
        if (auto self = weak.lock()) self->handOut(id);
    });
}

void IPadCameraController::handOut(std::uint64_t deliveryID) {
    std::optional<Frame> frame;
    {
        std::lock_guard lock(lock_);
        if (deliveryID_ != deliveryID || !latestFrame_ || latestFrame_->epoch != policy_.epoch ||
            policy_.phase != IPadCameraPolicy::Phase::active) {
            return;
        }
        frame = std::move(latestFrame_);
        latestFrame_.reset();
    }
    if (!onFrame) {
        completeDelivery(deliveryID);  // nobody takes frames: discarded
        return;
    }
    // The consumer's call of the completion frees the slot; until that call comes, no other frame
    // is handed out.
    onFrame(std::move(*frame), [weak = weak_from_this(), deliveryID] {
        if (auto self = weak.lock()) self->completeDelivery(deliveryID);
    });
}

void IPadCameraController::completeDelivery(std::uint64_t deliveryID) {
    {
        std::lock_guard lock(lock_);
        // A completion of a delivery that stop or fail already cleared leaves a newer delivery in
        // place.
        if (deliveryID_ == deliveryID) deliveryID_.reset();
    }
    scheduleDelivery();  // the newest frame captured meanwhile goes next
}

void IPadCameraController::fail(std::uint64_t epoch, const std::string& message) {
    {
        std::lock_guard lock(lock_);
        if (policy_.epoch != epoch || policy_.phase == IPadCameraPolicy::Phase::stopped ||
            policy_.phase == IPadCameraPolicy::Phase::failed) {
            return;
        }
        policy_.phase = IPadCameraPolicy::Phase::failed;
        latestFrame_.reset();
        deliveryID_.reset();
    }
    log::info(kLog, "camera stopped: %s", message.c_str());
    publish(false, message, epoch);
    // Tear-down is limited to this epoch, so a session built by a newer start is left running.
    postSessionTearDown(epoch);
}

void IPadCameraController::stop() {
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(lock_);
        epoch = ++policy_.epoch;
        policy_.phase = IPadCameraPolicy::Phase::stopped;
        latestFrame_.reset();
        deliveryID_.reset();
    }
    publish(false, std::nullopt, epoch);
    postSessionTearDown(std::nullopt);
}

void IPadCameraController::publish(bool active, std::optional<std::string> error, std::uint64_t epoch) {
    mainQueue_->async([weak = weak_from_this(), active, error = std::move(error), epoch] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->lock_);
            // A report lapses once the epoch has moved on, and an active report also lapses once
            // the phase has left active.
            if (self->policy_.epoch != epoch) return;
            if (active && self->policy_.phase != IPadCameraPolicy::Phase::active) return;
        }
        if (self->onState) self->onState(active, error, epoch);
    });
}

void IPadCameraController::postSessionTearDown(std::optional<std::uint64_t> onlyInEpoch) {
    captureQueue_->async([weak = weak_from_this(), onlyInEpoch] {
        auto self = weak.lock();
        if (!self) return;
        if (onlyInEpoch) {
            std::lock_guard lock(self->lock_);
            if (self->policy_.epoch != *onlyInEpoch) return;
        }
        stopSession(*self->capture_);
    });
}

void IPadCameraController::stopSession(CaptureState& state) {
    // Detaching first stops pictures already queued from reaching receive; the session is then
    // stopped and both are released.
    if (state.receiver) state.receiver->attached = false;
    if (state.session) state.session->stopRunning();
    state.session.reset();
    state.receiver.reset();
}

}  // namespace slate::media
