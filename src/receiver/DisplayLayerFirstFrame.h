#pragma once
// What the first-frame report sees of the receiver's display layer: its
// status and readiness, and whether the screen shows the view it sits in.

#include <functional>
#include <memory>

#include "platform/video/DisplayLayer.h"
#include "receiver/FirstFrameAnalytics.h"

namespace slate {

class DisplayLayerFirstFrame final : public FirstFrameLayer {
public:
    // `viewShown` (main queue): the video view is in the window, visible and
    // not empty; none counts the layer as shown (a receiver without a window).
    DisplayLayerFirstFrame(std::weak_ptr<DisplayLayer> layer, std::function<bool()> viewShown)
        : layer_(std::move(layer)), viewShown_(std::move(viewShown)) {}

    FirstFrameLayerState firstFrameState() const override {
        FirstFrameLayerState state;
        auto layer = layer_.lock();
        if (!layer) return state;
        const bool shown = !viewShown_ || viewShown_();
        state.attached = shown;
        state.hidden = !shown;
        state.emptyBounds = !shown;
        state.failed = layer->status() == DisplayLayerStatus::failed;
        state.readyForDisplay = layer->isReadyForDisplay();
        return state;
    }

private:
    const std::weak_ptr<DisplayLayer> layer_;
    const std::function<bool()> viewShown_;
};

}  // namespace slate
