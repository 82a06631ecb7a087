/*
 * Wraps another camera capture so each frame serves both the scanner and the on-screen preview.
 * start passes every frame to the caller's handler first, then turns it into a grey picture on the
 * camera's thread and puts it in the shared slot as the newest. A flag allows only one main-queue
 * hand-over to be pending at a time. When that hand-over runs, it takes whatever picture is newest
 * and clears the flag, so later frames overwrite the slot instead of piling up. stop and isRunning
 * go straight to the wrapped camera.
 */
#include "hosts/ui/PairingScannerPreview.h"

namespace slate {

PairingScannerPreview::PairingScannerPreview(std::shared_ptr<camera::CameraCapture> camera,
                                             std::shared_ptr<DispatchQueue> main)
    : camera_(std::move(camera)), main_(std::move(main)) {}

void PairingScannerPreview::setPictureHandler(PictureHandler handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->handler = std::move(handler);
}

std::optional<ui::Image> PairingScannerPreview::picture(const camera::Frame& frame) {
    if (frame.width <= 0 || frame.height <= 0) return std::nullopt;
    // The product is taken in size_t so large dimensions cannot overflow int; a 640×480 frame
    // needs at least 307200 luma bytes.
    const auto count = static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height);
    if (frame.luma.size() < count) return std::nullopt;
    auto pixels = std::make_shared<ui::Image::Pixels>();
    pixels->width = frame.width;
    pixels->height = frame.height;
    pixels->argb.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t grey = frame.luma[i];
        // The luma byte is copied into red, green and blue with full alpha, so luma 0x80 becomes
        // 0xff808080.
        pixels->argb[i] = 0xff000000u | (grey << 16) | (grey << 8) | grey;
    }
    return ui::Image(std::move(pixels), 1);
}

Status<camera::CameraError> PairingScannerPreview::start(FrameHandler handler, StopHandler stopped) {
    return camera_->start(
        [handler = std::move(handler), shared = shared_, main = main_](const camera::Frame& frame) {
            if (handler) handler(frame);
            auto image = picture(frame);
            if (!image) return;
            std::lock_guard lock(shared->mutex);
            shared->newest = std::move(*image);
            // A hand-over already queued will take this newer picture when it runs, so no second
            // one is queued.
            if (shared->handOverWaiting) return;
            shared->handOverWaiting = true;
            main->async([shared] {
                std::optional<ui::Image> newest;
                PictureHandler deliver;
                {
                    std::lock_guard lock(shared->mutex);
                    // The swap empties the slot so the same picture is never delivered twice. The
                    // handler is copied so it is called outside the lock.
                    newest.swap(shared->newest);
                    shared->handOverWaiting = false;
                    deliver = shared->handler;
                }
                if (newest && deliver) deliver(std::move(*newest));
            });
        },
        std::move(stopped));
}

void PairingScannerPreview::stop() {
    camera_->stop();
}

bool PairingScannerPreview::isRunning() const {
    return camera_->isRunning();
}

}  // namespace slate
