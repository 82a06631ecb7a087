/*
 * A view that redraws whenever its image or content mode changes.
 */
#include "platform/ui/ImageView.h"

namespace slate::ui {

void ImageView::setImage(Image image) {
    // Equal means the same shared pixels and scale, so no redraw is needed.
    if (image == image_) return;
    image_ = std::move(image);
    setNeedsDisplay();
}

void ImageView::setContentMode(ContentMode mode) {
    mode_ = mode;
    setNeedsDisplay();
}

void ImageView::draw(Painter& painter) const {
    if (!image_.empty()) painter.drawImage(image_, bounds(), mode_);
}

}  // namespace slate::ui
