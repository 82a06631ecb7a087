/*
 * Builds "IPC1" camera payloads and "ipadCamera" control messages, and runs the send queue of one
 * tablet camera stream. begin records the stream, its epoch and the side generation, then
 * announces the stream. offer checks a frame against that record and parks it as the single
 * waiting frame. drain sends the waiting frame when nothing is in flight. completed is posted back
 * to the receiver queue by the send completion; it clears the in-flight mark and drains again,
 * unless clear or a side generation change has made that send stale.
 */
#include "streams/IPadCameraUplink.h"

#include <cmath>

#include "platform/Uuid.h"
#include "streams/ControlMessage.h"
#include "streams/HostLinkFrame.h"

namespace slate::streams {

Result<Bytes, IPadCameraFrameError> buildIPadCameraPayload(const media::IPadCameraFrame& frame,
                                                           std::string_view stream) {
    using E = IPadCameraFrameError;
    // The checks run in order and the first failure is the error reported, e.g. an empty JPEG with
    // sequence 0 gives badJPEGSize.
    if (frame.jpeg.empty() || frame.jpeg.size() > media::kIPadCameraMaxJPEGBytes) return fail(E::badJPEGSize);
    if (frame.sequence == 0) return fail(E::zeroSequence);
    // Each side and the pixel count are bounded: 640×480 = 307200 passes, while 640×481 has valid
    // sides but too many pixels.
    if (frame.width < 1 || frame.width > kIPadCameraMaxSide || frame.height < 1 ||
        frame.height > kIPadCameraMaxSide || frame.width * frame.height > kIPadCameraMaxPixels) {
        return fail(E::badSize);
    }
    if (frame.mirrored) return fail(E::mirrored);
    if (frame.orientation < 1 || frame.orientation > 4) return fail(E::badOrientation);
    if (!std::isfinite(frame.timestampSeconds) || frame.timestampSeconds < 0) return fail(E::badTimestamp);
    if (!uuid::isWellFormed(stream)) return fail(E::badStream);

    // The stream is written in upper case, so the host sees one spelling whatever case the caller
    // used.
    const nlohmann::json header = {
        {"version", 1},
        {"stream", uuid::upper(stream)},
        {"sequence", frame.sequence},
        {"width", frame.width},
        {"height", frame.height},
        {"lens", media::lensName(frame.lens)},
        {"mirrored", false},
        {"orientation", frame.orientation},
        {"timestampSeconds", frame.timestampSeconds},
    };
    const auto text = encodeCompactJSON(header);
    // The header's byte length fills the 4-byte field, e.g. a 180-byte header gives the length 180
    // and the JPEG starts at offset 188.
    if (!text || text->size() > kIPadCameraHeaderMax) return fail(E::headerTooLarge);

    ByteWriter out(kIPadCameraTag.size() + 4 + text->size() + frame.jpeg.size());
    out.text(kIPadCameraTag).u32(static_cast<std::uint32_t>(text->size())).text(*text).bytes(frame.jpeg);
    return std::move(out).take();
}

nlohmann::json ipadCameraControlMessage(std::string_view state, std::string_view stream) {
    return {{"type", "ipadCamera"}, {"state", state}, {"stream", uuid::upper(stream)}, {"version", 1}};
}

std::shared_ptr<IPadCameraUplink> IPadCameraUplink::create(std::shared_ptr<DispatchQueue> receiverQueue,
                                                           media::IPadCameraSendGate& gate,
                                                           IPadCameraLink& link) {
    // The constructor is private, so every uplink is owned by a shared_ptr, which weak_from_this
    // in drain needs.
    return std::shared_ptr<IPadCameraUplink>(new IPadCameraUplink(std::move(receiverQueue), gate, link));
}

IPadCameraUplink::IPadCameraUplink(std::shared_ptr<DispatchQueue> receiverQueue,
                                   media::IPadCameraSendGate& gate, IPadCameraLink& link)
    : receiverQueue_(std::move(receiverQueue)), gate_(gate), link_(link) {}

bool IPadCameraUplink::admit(const media::IPadCameraSendGate& gate, const media::IPadCameraFrame& frame,
                             std::string_view stream, const Condition& isCurrent, const Done& done) {
    // A missing isCurrent counts as current; on refusal done runs here, so the frame still gets
    // its one done call.
    if (gate.allows(stream, frame.epoch) && (!isCurrent || isCurrent())) return true;
    if (done) done();
    return false;
}

bool IPadCameraUplink::begin(std::string_view stream, std::uint64_t epoch) {
    // The refusals come before clear, so a refused begin leaves the running stream and its waiting
    // frame untouched.
    if (!link_.isConnected() || !link_.previewSupported() || !gate_.allows(stream, epoch)) return false;
    clear(true);
    stream_ = uuid::upper(stream);
    epoch_ = epoch;
    // offer and drain compare against this generation and refuse frames once the link's side
    // generation has changed.
    generation_ = link_.sideGeneration();
    sendControl("started", *stream_);
    return true;
}

void IPadCameraUplink::clear(bool sendStop) {
    if (sendStop && stream_) sendControl("stopped", *stream_);
    // done is moved out and waiting_ reset before it runs, so the uplink already has no waiting
    // frame when done runs.
    if (waiting_) {
        auto done = std::move(waiting_->done);
        waiting_.reset();
        if (done) done();
    }
    stream_.reset();
    // Forgetting the in-flight send lets the next stream send at once; the old send's completion
    // then matches no ID and does not drain.
    sendID_.reset();
}

void IPadCameraUplink::sendControl(std::string_view state, std::string_view stream) {
    // A control message is silently skipped when the link is down or the JSON cannot be encoded or
    // framed.
    if (!link_.isConnected()) return;
    const auto text = encodeCompactJSON(ipadCameraControlMessage(state, stream));
    if (!text) return;
    auto frame = frameHostLinkPayload(viewOf(*text));
    if (frame) link_.sendCameraControl(std::move(*frame));
}

void IPadCameraUplink::offer(media::IPadCameraFrame frame, std::string_view stream, Condition isCurrent,
                             Done done) {
    // A refused frame gets done at once; the stream comparison ignores case because both sides are
    // upper-cased.
    const bool taken = link_.isConnected() && link_.previewSupported() && stream_ &&
                       *stream_ == uuid::upper(stream) && frame.epoch == epoch_ &&
                       generation_ == link_.sideGeneration() && gate_.allows(stream, epoch_) &&
                       (!isCurrent || isCurrent());
    if (!taken) {
        if (done) done();
        return;
    }
    // Only the newest frame waits: the older waiting frame gets its done before it is replaced.
    if (waiting_) {
        auto replaced = std::move(waiting_->done);
        waiting_.reset();
        if (replaced) replaced();
    }
    waiting_ = Waiting{std::move(frame), uuid::upper(stream), std::move(isCurrent), std::move(done)};
    drain();
}

void IPadCameraUplink::drain() {
    // A send in flight holds the frame back; completed calls drain again when that send ends.
    if (sendID_ || !waiting_) return;
    // The frame leaves waiting_ first, so each path below owns its done and runs it once, either
    // in drop or in the send completion.
    Waiting next = std::move(*waiting_);
    waiting_.reset();
    const auto drop = [&next] {
        if (next.done) next.done();
    };
    const auto current = [&next] { return !next.isCurrent || next.isCurrent(); };

    // The checks of offer are repeated because the stream, generation or gate may have changed
    // since, as drain also runs from completed.
    if (!link_.isConnected() || !link_.previewSupported() || !stream_ || next.stream != *stream_ ||
        generation_ != link_.sideGeneration() || epoch_ != next.frame.epoch ||
        !gate_.allows(next.stream, epoch_) || !current()) {
        drop();
        return;
    }
    auto payload = buildIPadCameraPayload(next.frame, next.stream);
    if (!payload) {
        drop();
        return;
    }
    auto frame = frameHostLinkPayload(*payload);
    // The gate or the camera may have moved on while the frame was built.
    if (!frame || !gate_.allows(next.stream, epoch_) || !current()) {
        drop();
        return;
    }

    // IDs start at 1 and only increase, so the completion of an earlier send never matches the
    // current sendID_.
    const std::uint64_t sendID = ++nextSendID_;
    sendID_ = sendID;
    const std::int64_t generation = link_.sideGeneration();
    std::weak_ptr<IPadCameraUplink> weak = weak_from_this();
    // The completion may run on any thread: done runs there at once, while completed is posted to
    // the receiver queue, and the weak pointer makes a destroyed uplink skip it.
    link_.sendCameraFrame(std::move(*frame),
                          [weak, queue = receiverQueue_, done = std::move(next.done), sendID, generation] {
                              if (done) done();
                              queue->async([weak, sendID, generation] {
                                  if (auto self = weak.lock()) self->completed(sendID, generation);
                              });
                          });
}

void IPadCameraUplink::completed(std::uint64_t sendID, std::int64_t generation) {
    // A completion from an earlier side generation or an earlier send is ignored, so it cannot
    // clear a newer in-flight mark.
    if (generation != link_.sideGeneration() || sendID_ != sendID) return;
    sendID_.reset();
    drain();
}

}  // namespace slate::streams
