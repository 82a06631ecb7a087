#pragma once
// Host camera stills ("CAM1" bodies): one encoded image of at most 640 x 480
// pixels, decoded on the camera queue, never on the receiver or main queue.
// The size is read from the header and checked before decoding.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "media/StillImage.h"
#include "platform/Bytes.h"
#include "platform/DispatchQueue.h"
#include "platform/Result.h"

namespace slate::streams {

inline constexpr int kHostCameraMaxWidth = 640;
inline constexpr int kHostCameraMaxHeight = 480;

Result<media::StillImage, media::StillImageError> decodeHostCameraImage(ByteView body);

// Decodes `body` on `cameraQueue`, then calls `done` on `receiverQueue` with
// the image, or none when it does not decode or is too large. The receiver
// re-checks there that the still is still wanted (connected, camera active,
// generation and epoch unchanged) and clears its pending flag when not.
void decodeHostCameraImageAsync(DispatchQueue& cameraQueue, std::shared_ptr<DispatchQueue> receiverQueue,
                                Bytes body, std::function<void(std::optional<media::StillImage>)> done);

// What a camera still was taken under, captured on the receiver queue when
// the router hands it over.
struct HostCameraTicket {
    std::int64_t sideGeneration = 0;
    std::int64_t cameraEpoch = 0;
    std::int64_t cameraToken = 0;  // read under the camera token lock
};

// What the delivery needs of the receiver.
class HostCameraLink {
public:
    virtual ~HostCameraLink() = default;
    // Receiver queue: still connected, the computer camera preview still on,
    // and the side generation and camera epoch still the ticket's.
    virtual bool cameraImageWanted(const HostCameraTicket& ticket) = 0;
    // Hands the image to the screen on the main queue when the camera token
    // (read under its lock) is still `token`; then, whether it was shown or
    // not, calls `finished` (from the main queue).
    virtual void showCameraImage(media::StillImage image, std::int64_t token,
                                 std::function<void()> finished) = 0;
};

// At most one host camera still between the receiver queue, the camera
// queue and the main queue; stills arriving meanwhile are dropped by the
// router (PayloadRouteState::cameraDeliveryPending is pending()).
class HostCameraImageDelivery : public std::enable_shared_from_this<HostCameraImageDelivery> {
public:
    // `link` outlives the delivery (the receiver owns both).
    static std::shared_ptr<HostCameraImageDelivery> create(std::shared_ptr<DispatchQueue> receiverQueue,
                                                           std::shared_ptr<DispatchQueue> cameraQueue,
                                                           HostCameraLink& link);

    bool pending() const { return pending_; }  // receiver queue
    // Receiver queue: takes a still the router accepted (so none is pending).
    void take(Bytes body, HostCameraTicket ticket);

private:
    HostCameraImageDelivery(std::shared_ptr<DispatchQueue> receiverQueue,
                            std::shared_ptr<DispatchQueue> cameraQueue, HostCameraLink& link);
    void decoded(std::optional<media::StillImage> image, HostCameraTicket ticket);

    const std::shared_ptr<DispatchQueue> receiverQueue_;
    const std::shared_ptr<DispatchQueue> cameraQueue_;
    HostCameraLink& link_;
    bool pending_ = false;
};

}  // namespace slate::streams
