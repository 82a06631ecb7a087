/*
 * Takes each payload through splitting, parameter-set sorting, an occasional description build
 * with a layer flush, and admission against the budget held in the shared VideoDeliveryState, then
 * hands one sample to a DisplayJob on the video queue. That state's lock guards the budget, the
 * video generation and the visibility fields that the receiver, video and main queues all touch. A
 * reserved budget ticket is returned by the job, or at once when no sample can be built.
 * resetVideoDelivery bumps the generation, so jobs already queued drop their samples. The first
 * visible sample of a generation is reported from the main queue after fresh checks.
 */
#include "streams/H264VideoPath.h"

#include <algorithm>
#include <limits>

#include "streams/H264AnnexB.h"
#include "streams/H264SampleBuilder.h"

namespace slate::streams {

// Everything display needs on the video queue, fixed at admission: the ticket to return, the
// generation and foreground epoch the sample was admitted under, and its arrival time.
struct H264VideoPath::DisplayJob {
    std::weak_ptr<H264VideoPath> path;
    std::shared_ptr<VideoDeliveryState> delivery;  // returns the ticket even when the path is gone
    std::uint64_t token = 0;
    std::int64_t generation = 0;
    std::uint64_t epoch = 0;
    std::shared_ptr<SampleBuffer> sample;
    double receivedAt = 0;
};

std::shared_ptr<H264VideoPath> H264VideoPath::create(std::shared_ptr<DisplayLayer> displayLayer,
                                                     std::shared_ptr<DispatchQueue> videoQueue,
                                                     std::shared_ptr<DispatchQueue> mainQueue,
                                                     std::shared_ptr<Clock> clock,
                                                     std::weak_ptr<H264VideoPathEvents> events,
                                                     std::shared_ptr<DispatchQueue> receiverQueue) {
    // The object is made with new rather than make_shared because the constructor is private.
    std::shared_ptr<H264VideoPath> path(new H264VideoPath(std::move(displayLayer), std::move(videoQueue),
                                                          std::move(mainQueue), std::move(clock),
                                                          std::move(events)));
    if (receiverQueue) {
        // Called on the video queue by the layer; the request itself belongs
        // to the receiver queue, which owns the limiter.
        path->displayLayer_->setDecodeErrorHandler(
            [weak = std::weak_ptr<H264VideoPath>(path),
             weakQueue = std::weak_ptr<DispatchQueue>(receiverQueue)](H264DecodeError) {
                // Both captures are weak, so the layer's handler keeps neither the path nor the
                // queue alive.
                auto queue = weakQueue.lock();
                if (!queue) return;
                queue->async([weak] {
                    if (auto self = weak.lock()) self->requestVideoSync();
                });
            });
    }
    return path;
}

H264VideoPath::H264VideoPath(std::shared_ptr<DisplayLayer> displayLayer,
                             std::shared_ptr<DispatchQueue> videoQueue,
                             std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<Clock> clock,
                             std::weak_ptr<H264VideoPathEvents> events)
    : displayLayer_(std::move(displayLayer)),
      videoQueue_(std::move(videoQueue)),
      mainQueue_(std::move(mainQueue)),
      clock_(std::move(clock)),
      events_(std::move(events)),
      delivery_(std::make_shared<VideoDeliveryState>(clock_->uptime())) {}

void H264VideoPath::handleAnnexB(ByteView payload) {
    const double receivedAt = clock_->uptime();
    // The counter advances even when the payload is dropped below, so sample numbers can skip.
    const SampleBuffer::Origin origin{++payloadsHandled_, payload.size(), receivedAt};
    const std::size_t firstCode = splitAnnexB(payload, units_);
    auto events = events_.lock();
    if (!events) return;

    if (signalsLANActivity(units_)) events->noteLANApplicationActivity();
    if (!units_.empty() && events->connectionHUDEnabled()) {
        // Bytes before the first start code are left out: a 100-byte payload whose first code sits
        // at offset 2 records 98.
        const auto bytes = static_cast<std::int64_t>(payload.size() - firstCode);
        delivery_->withLock([&](VideoDeliveryFields&) { events->recordHudEvent(receivedAt, bytes, 0); });
    }

    frameUnits_.clear();
    parameterSets_.sort(units_, frameUnits_);
    if (parameterSets_.needsFormatDescription()) {
        // The layer's pictures belong to the old sets; a failed build is
        // retried (and the layer flushed again) with the next payload.
        queueFlush();
        buildFormatDescription();
    }
    // A payload that carries only parameter sets or SEI produces no frame.
    if (!frameUnits_.empty()) enqueueFrame(frameUnits_, origin);
    // The views point into the caller's payload and must not outlive this call.
    units_.clear();
    frameUnits_.clear();
}

void H264VideoPath::queueFlush() {
    videoQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->displayLayer_->flush();
    });
}

void H264VideoPath::buildFormatDescription() {
    auto built = parameterSets_.buildFormatDescription();
    if (!built) return;  // nothing to report; the next payload retries
    const VideoDimensions size = (*built)->dimensions();
    // The size report holds the receiver weakly; setStatus below is called directly because this
    // already runs on the receiver queue.
    mainQueue_->async([events = events_, size] {
        if (auto target = events.lock()) target->videoSizeDidChange(size);
    });
    if (auto events = events_.lock()) events->setStatus(receivingStatusText(size));
}

void H264VideoPath::enqueueFrame(std::span<const ByteView> units, const SampleBuffer::Origin& origin) {
    const double receivedAt = origin.arrival;
    auto events = events_.lock();
    if (!events) return;
    const std::optional<std::uint64_t> epoch = events->foregroundEpoch();
    if (!epoch) return;
    // The background, pause and missing-description refusals drop the frame without reserving
    // budget and without asking for a key frame.
    if (delivery_->withLock([](VideoDeliveryFields& f) { return f.videoDeliveryPaused; })) return;
    const std::shared_ptr<const FormatDescription> format = parameterSets_.formatDescription();
    if (!format) return;

    const bool idr = containsIdr(units);
    // A picture whose reference frames the layer no longer has is skipped; the limiter throttles
    // the repeated requests this produces.
    if (!idr && awaitingIDR_) {
        requestVideoSync();
        return;
    }
    const std::optional<std::size_t> size = avccSampleSize(units);
    // The budget counts bytes as signed 64-bit values, so a larger sample is refused here.
    if (!size || *size > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) return;

    const double now = clock_->uptime();
    struct Admission {
        std::uint64_t token;
        std::int64_t generation;
    };
    // The ticket and the generation are read under one lock, so the job is bound to the generation
    // that admitted it.
    const auto admission = delivery_->withLock([&](VideoDeliveryFields& f) -> std::optional<Admission> {
        const auto token = f.budget.reserve(static_cast<std::int64_t>(*size), now);
        if (!token) return std::nullopt;
        return Admission{*token, f.videoGeneration};
    });
    if (!admission) {
        videoQueueDrops_.fetch_add(1, std::memory_order_relaxed);
        // A refused frame breaks the reference chain, so later non-IDR frames are skipped until an
        // IDR picture is admitted.
        awaitingIDR_ = true;
        requestVideoSync();
        return;
    }
    // The flag is cleared only after admission, so a refused IDR leaves the path still waiting.
    if (idr) awaitingIDR_ = false;

    auto sample = SampleBuffer::createReady(buildAvccSample(units, *size), format, *size);
    if (!sample) {
        // The ticket reserved above goes back before the frame is dropped.
        delivery_->withLock([&](VideoDeliveryFields& f) { f.budget.release(admission->token); });
        return;
    }
    events->receivedVideoSample();
    sample->setDisplayImmediately(true);
    sample->setOrigin(origin);

    DisplayJob job{weak_from_this(), delivery_,
                   admission->token, admission->generation,
                   *epoch,           std::make_shared<SampleBuffer>(std::move(*sample)),
                   receivedAt};
    videoQueue_->async([job = std::move(job)] { display(job); });
}

// Static, and reaching the path only through the job's weak pointer; each of its four exits
// releases the job's ticket once.
void H264VideoPath::display(const DisplayJob& job) {
    auto releaseTicket = [&job] {
        job.delivery->withLock([&](VideoDeliveryFields& f) { f.budget.release(job.token); });
    };
    auto self = job.path.lock();
    auto events = self ? self->events_.lock() : nullptr;
    if (!self || !events) {
        releaseTicket();
        return;
    }
    // A reset (the generation was bumped) or a pause since admission drops the sample.
    const bool live = job.delivery->withLock([&](VideoDeliveryFields& f) {
        return f.videoGeneration == job.generation && !f.videoDeliveryPaused;
    });
    if (!live || !events->isForegroundCurrent(job.epoch)) {
        releaseTicket();
        return;
    }

    DisplayLayer& layer = *self->displayLayer_;
    if (layer.status() == DisplayLayerStatus::failed) layer.flush();
    layer.enqueue(*job.sample);

    // The foreground may have ended while the layer took the sample; if so, no visibility or
    // first-sample bookkeeping is done.
    if (!events->isForegroundCurrent(job.epoch)) {
        releaseTicket();
        return;
    }
    const bool failed = layer.status() == DisplayLayerStatus::failed;
    const double now = self->clock_->uptime();
    const bool first = job.delivery->withLock([&](VideoDeliveryFields& f) {
        const bool current = f.videoGeneration == job.generation;
        // firstSampleGeneration makes a current sample on a layer that has not failed count as
        // first only once per generation.
        const bool firstOfGeneration = current && !failed && f.firstSampleGeneration != job.generation;
        // The HUD counts every sample handed to the layer, shown or not.
        if (current && events->connectionHUDEnabled()) events->recordHudEvent(now, 0, 1);
        if (firstOfGeneration) f.firstSampleGeneration = job.generation;
        if (current && !f.videoDeliveryPaused && !failed) {
            f.lastVisibleSampleAt = std::max(f.lastVisibleSampleAt.value_or(job.receivedAt), job.receivedAt);
            // Example: a sleep notice at 100.0 s is cleared by a sample received at 108.0 s but
            // not by one received at 107.9 s.
            if (f.hostSleepNoticeAt && job.receivedAt >= *f.hostSleepNoticeAt + 8.0)
                f.hostReportsSleeping = false;
        }
        f.budget.release(job.token);
        return firstOfGeneration;
    });
    // The report is made after the lock is released, since the queued main-queue work takes that
    // lock again.
    if (first) self->reportFirstSample(job.generation, job.epoch);
}

void H264VideoPath::reportFirstSample(std::int64_t generation, std::uint64_t epoch) {
    // Generation and foreground are checked again on the main queue because either may have
    // changed since the video queue showed the sample.
    mainQueue_->async([weak = weak_from_this(), generation, epoch] {
        auto self = weak.lock();
        auto events = self ? self->events_.lock() : nullptr;
        if (!self || !events) return;
        const bool current = self->delivery_->withLock(
            [&](VideoDeliveryFields& f) { return f.videoGeneration == generation; });
        if (!current || !events->isForegroundCurrent(epoch)) return;
        // The closure lets the receiver poll the same conditions later, plus pause, without
        // holding the path strongly.
        events->firstVideoSample(generation, [weak, generation, epoch] {
            auto path = weak.lock();
            auto target = path ? path->events_.lock() : nullptr;
            if (!path || !target) return false;
            const bool live = path->delivery_->withLock([&](VideoDeliveryFields& f) {
                return f.videoGeneration == generation && !f.videoDeliveryPaused;
            });
            return live && target->isForegroundCurrent(epoch);
        });
    });
}

void H264VideoPath::resetVideoDelivery() {
    const double now = clock_->uptime();
    auto events = events_.lock();
    delivery_->withLock([&](VideoDeliveryFields& f) {
        // Jobs queued under the old generation now fail their live check and only return their
        // tickets.
        ++f.videoGeneration;
        if (events) events->restartHud(now);
        f.firstSampleGeneration.reset();
        f.lastVisibleSampleAt.reset();
        f.hostSleepNoticeAt.reset();
        f.hostReportsSleeping = false;
        f.videoProgressBaseline = now;
    });
    // The path waits for an IDR and the flush is queued after the lock, so non-IDR frames are
    // skipped until a key picture reaches a flushed layer.
    awaitingIDR_ = true;
    queueFlush();
}

void H264VideoPath::requestVideoSync() {
    // The limiter decides on wall-clock milliseconds; a refused request sends nothing.
    if (!keyframeRequests_.tryRequest(clock_->wallMs())) return;
    if (auto events = events_.lock()) events->sendKeyframeRequest(kKeyframeRequestMessage);
}

}  // namespace slate::streams
