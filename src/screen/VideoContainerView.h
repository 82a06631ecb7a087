#pragma once
// The view inside the canvas that shows the host picture: it owns the
// display layer the receiver enqueues H.264 samples on, and places the
// picture's surface by the sizing mode. The surface keeps the picture's own
// pixel size as its bounds and is scaled onto the content rectangle, so the
// picture is never resampled twice; outside the content it is clipped.

#include <memory>

#include "platform/ui/View.h"
#include "platform/video/DisplayLayer.h"
#include "platform/video/FrameSink.h"
#include "screen/VideoSizingMode.h"

namespace slate {

class VideoContainerView : public ui::View {
public:
    // Decoded pictures go to `sink` (the window's video, or a headless sink).
    explicit VideoContainerView(std::shared_ptr<FrameSink> sink);

    const std::shared_ptr<DisplayLayer>& displayLayer() const { return displayLayer_; }
    // Where the picture shows: the bottom-most subview.
    const std::shared_ptr<ui::VideoSurfaceView>& videoSurface() const { return surface_; }
    // Whether the picture can be seen: the view is in a window, neither it
    // nor a view above it is hidden or fully transparent, and the surface
    // has an area. The first-frame report counts only a picture shown so.
    bool isShown() const;

    // The host picture's size in pixels as last reported; 0 × 0 before.
    ui::Size videoSize;
    VideoSizingMode sizingMode = VideoSizingMode::stretch;

    void layoutSubviews() override;
    // Places the surface by `sizingMode`, `videoSize` and the bounds; with no
    // placement (no usable bounds) it collapses to nothing.
    void layoutVideoLayer();

private:
    std::shared_ptr<DisplayLayer> displayLayer_;
    std::shared_ptr<ui::VideoSurfaceView> surface_;
};

}  // namespace slate
