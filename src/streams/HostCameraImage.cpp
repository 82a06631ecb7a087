/*
 * Decodes host camera stills away from the receiver queue and delivers at most one at a time to
 * the screen. take sets pending_ and sends the body to the camera queue. The result comes back on
 * the receiver queue into decoded. decoded either clears pending_ at once, or hands the image to
 * the link and clears the flag only when the link's finished callback returns to the receiver
 * queue.
 */
#include "streams/HostCameraImage.h"

namespace slate::streams {

Result<media::StillImage, media::StillImageError> decodeHostCameraImage(ByteView body) {
    return media::decodeStillImage(body, {kHostCameraMaxWidth, kHostCameraMaxHeight});
}

void decodeHostCameraImageAsync(DispatchQueue& cameraQueue, std::shared_ptr<DispatchQueue> receiverQueue,
                                Bytes body, std::function<void(std::optional<media::StillImage>)> done) {
    cameraQueue.async(
        [receiverQueue = std::move(receiverQueue), body = std::move(body), done = std::move(done)]() mutable {
            std::optional<media::StillImage> image;
            // A decode error becomes an empty optional, so done runs in every case and the
            // receiver can clear its pending state.
            if (auto decoded = decodeHostCameraImage(body)) image = std::move(*decoded);
            receiverQueue->async(
                [image = std::move(image), done = std::move(done)]() mutable { done(std::move(image)); });
        });
}

std::shared_ptr<HostCameraImageDelivery> HostCameraImageDelivery::create(
    std::shared_ptr<DispatchQueue> receiverQueue, std::shared_ptr<DispatchQueue> cameraQueue,
    HostCameraLink& link) {
    return std::shared_ptr<HostCameraImageDelivery>(
        new HostCameraImageDelivery(std::move(receiverQueue), std::move(cameraQueue), link));
}

HostCameraImageDelivery::HostCameraImageDelivery(std::shared_ptr<DispatchQueue> receiverQueue,
                                                 std::shared_ptr<DispatchQueue> cameraQueue,
                                                 HostCameraLink& link)
    : receiverQueue_(std::move(receiverQueue)), cameraQueue_(std::move(cameraQueue)), link_(link) {}

void HostCameraImageDelivery::take(Bytes body, HostCameraTicket ticket) {
    // A still arriving while one is in flight is ignored.
    if (pending_) return;
    pending_ = true;
    // The callbacks hold only a weak reference, so they do nothing once the delivery is destroyed.
    std::weak_ptr<HostCameraImageDelivery> weak = weak_from_this();
    decodeHostCameraImageAsync(*cameraQueue_, receiverQueue_, std::move(body),
                               [weak, ticket](std::optional<media::StillImage> image) {
                                   if (auto self = weak.lock()) self->decoded(std::move(image), ticket);
                               });
}

void HostCameraImageDelivery::decoded(std::optional<media::StillImage> image, HostCameraTicket ticket) {
    if (!image || !link_.cameraImageWanted(ticket)) {
        pending_ = false;
        return;
    }
    std::weak_ptr<HostCameraImageDelivery> weak = weak_from_this();
    link_.showCameraImage(std::move(*image), ticket.cameraToken, [weak, queue = receiverQueue_] {
        // finished is called from the main queue, so the flag is cleared by hopping back to the
        // receiver queue, where pending() is read.
        queue->async([weak] {
            if (auto self = weak.lock()) self->pending_ = false;
        });
    });
}

}  // namespace slate::streams
