/*
 * Holds the display layer and the surface view that shows the picture. Each layout places the
 * surface from sizingMode.layerPlacement, and isShown walks up the view chain to decide whether
 * the picture can actually be seen.
 */
#include "screen/VideoContainerView.h"

namespace slate {

// Without a sink the layer gets a NullFrameSink, so the display layer is never built with a null
// sink.
VideoContainerView::VideoContainerView(std::shared_ptr<FrameSink> sink)
    : displayLayer_(
          std::make_shared<DisplayLayer>(sink ? std::move(sink) : std::make_shared<NullFrameSink>())),
      surface_(std::make_shared<ui::VideoSurfaceView>()) {
    setClipsToBounds(true);
    // Index 0 keeps the surface beneath any subviews added later.
    insertSubview(surface_, 0);
}

void VideoContainerView::layoutSubviews() {
    layoutVideoLayer();
}

void VideoContainerView::layoutVideoLayer() {
    if (auto placement = sizingMode.layerPlacement(videoSize, bounds())) {
        surface_->setBoundsSize(placement->bounds.size());
        surface_->setCenter(placement->position);
        surface_->setTransform(placement->transform);
    } else {
        // With no placement the surface shrinks to zero size at the origin with an identity
        // transform, so no earlier scale or position lingers.
        surface_->setTransform(ui::AffineTransform::identity());
        surface_->setBoundsSize({});
        surface_->setCenter({});
    }
}

bool VideoContainerView::isShown() const {
    if (!window()) return false;
    for (const ui::View* view = this; view; view = view->superview()) {
        // Writing !(alpha > 0) also treats a NaN alpha as transparent.
        if (view->isHidden() || !(view->alpha() > 0)) return false;
    }
    const ui::Rect area = surface_->bounds();
    return !surface_->isHidden() && area.width > 0 && area.height > 0;
}

}  // namespace slate
