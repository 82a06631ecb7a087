#pragma once
// The tablet camera uplink: "IPC1" still frames to the host, one in flight
// and only the newest one waiting behind it, and the "ipadCamera" control
// messages that start and stop a camera stream.
//
// "IPC1" payload (one host link frame):
//   offset 0      4 bytes  "IPC1"
//   offset 4      4 bytes  header length H, unsigned 32-bit big-endian, H <= 1024
//   offset 8      H bytes  header: compact JSON {"version": 1, "stream": UUID
//                          (upper case), "sequence" >= 1, "width", "height"
//                          (1..640, at most 307200 pixels), "lens" "back" |
//                          "front", "mirrored": false, "orientation" 1..4,
//                          "timestampSeconds" (finite, not negative)}
//   offset 8 + H  J bytes  the JPEG, 1 <= J <= 262144
//
// "ipadCamera" {"state": "started" | "stopped", "stream", "version": 1}
// leaves straight on the route (never sealed, no ticket or revision check).
//
// Every frame handed to the uplink gets exactly one call of its done action:
// when a newer frame replaces it, when it fails a check, or when its send
// completes, so the camera controller can always deliver the next one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/IPadCameraFrame.h"
#include "media/IPadCameraSendGate.h"
#include "platform/Bytes.h"
#include "platform/DispatchQueue.h"
#include "platform/Result.h"

namespace slate::streams {

inline constexpr std::string_view kIPadCameraTag = "IPC1";
inline constexpr std::size_t kIPadCameraHeaderMax = 1024;
inline constexpr std::int64_t kIPadCameraMaxSide = 640;
inline constexpr std::int64_t kIPadCameraMaxPixels = 307200;

enum class IPadCameraFrameError {
    badJPEGSize,  // empty or above 262144 bytes
    zeroSequence,
    badSize,         // a side outside 1..640, or more than 307200 pixels
    mirrored,        // mirrored frames are never sent
    badOrientation,  // outside 1..4
    badTimestamp,    // not finite, or negative
    badStream,       // not a UUID
    headerTooLarge,  // the header JSON would exceed 1024 bytes
};

// The "IPC1" payload for one frame of `stream` (unframed).
Result<Bytes, IPadCameraFrameError> buildIPadCameraPayload(const media::IPadCameraFrame& frame,
                                                           std::string_view stream);

nlohmann::json ipadCameraControlMessage(std::string_view state, std::string_view stream);

// What the uplink needs of the receiver. Called on the receiver queue.
class IPadCameraLink {
public:
    virtual ~IPadCameraLink() = default;
    virtual bool isConnected() = 0;
    virtual bool previewSupported() = 0;  // the host accepts camera frames
    virtual std::int64_t sideGeneration() = 0;
    // One host link frame on the route of the moment, no completion.
    virtual void sendCameraControl(Bytes frame) = 0;
    // One host link frame on the route of the moment; `completion` runs once
    // whatever the result, on any thread.
    virtual void sendCameraFrame(Bytes frame, std::function<void()> completion) = 0;
};

class IPadCameraUplink : public std::enable_shared_from_this<IPadCameraUplink> {
public:
    using Condition = std::function<bool()>;  // the frame is still current for the camera
    using Done = std::function<void()>;       // the frame has been dealt with

    // `gate` and `link` outlive the uplink (the receiver owns all three).
    static std::shared_ptr<IPadCameraUplink> create(std::shared_ptr<DispatchQueue> receiverQueue,
                                                    media::IPadCameraSendGate& gate, IPadCameraLink& link);

    // The caller-thread check before a frame is queued: true when the gate
    // allows the frame's stream and epoch and the frame is current; else
    // `done` has run and the frame goes no further.
    static bool admit(const media::IPadCameraSendGate& gate, const media::IPadCameraFrame& frame,
                      std::string_view stream, const Condition& isCurrent, const Done& done);

    // The rest run on the receiver queue.

    // Announces `stream` (the gate was opened for it on the caller's thread):
    // any earlier stream is stopped first, then "started" is sent. False
    // when the stream was refused: not connected, no camera preview at the
    // host, or the gate no longer holds it.
    bool begin(std::string_view stream, std::uint64_t epoch);
    // Ends the stream: "stopped" when asked and a stream runs; the waiting
    // frame is done; a completion of the frame in flight no longer drains.
    void clear(bool sendStop);
    // Takes a frame: it replaces the waiting one (whose done runs) and is sent
    // as soon as nothing is in flight.
    void offer(media::IPadCameraFrame frame, std::string_view stream, Condition isCurrent, Done done);

    std::optional<std::string> stream() const { return stream_; }  // upper case
    bool sendInFlight() const { return sendID_.has_value(); }
    bool frameWaiting() const { return waiting_.has_value(); }

private:
    struct Waiting {
        media::IPadCameraFrame frame;
        std::string stream;  // upper case
        Condition isCurrent;
        Done done;
    };

    IPadCameraUplink(std::shared_ptr<DispatchQueue> receiverQueue, media::IPadCameraSendGate& gate,
                     IPadCameraLink& link);
    void sendControl(std::string_view state, std::string_view stream);
    void drain();
    void completed(std::uint64_t sendID, std::int64_t generation);

    const std::shared_ptr<DispatchQueue> receiverQueue_;
    media::IPadCameraSendGate& gate_;
    IPadCameraLink& link_;

    std::optional<std::string> stream_;    // announced with "started"
    std::uint64_t epoch_ = 0;              // the camera epoch of that stream
    std::int64_t generation_ = 0;          // side generation the stream was started under
    std::optional<std::uint64_t> sendID_;  // the frame in flight
    std::uint64_t nextSendID_ = 0;
    std::optional<Waiting> waiting_;  // the newest frame not yet sent
};

}  // namespace slate::streams
