#pragma once
// The computer's camera picture in a small window over the workspace: an
// image view that a finger drags around (its pan reports the movement since
// the last report) and that carries its own close button.
//
// Main queue only.

#include <functional>

#include "platform/ui/ImageView.h"
#include "platform/ui/TouchGestures.h"

namespace slate {

class ComputerCameraView final : public ui::ImageView, public ui::TouchGestures {
public:
    explicit ComputerCameraView(DispatchQueue& queue) : TouchGestures(*this, queue) {
        onPan = [this](ui::GestureState state, ui::Point, ui::Point translation, int) {
            if (state == ui::GestureState::began) reported_ = {0, 0};
            if (state != ui::GestureState::began && state != ui::GestureState::changed &&
                state != ui::GestureState::ended) {
                return;
            }
            const ui::Point step{translation.x - reported_.x, translation.y - reported_.y};
            reported_ = translation;
            if (onDrag && (step.x != 0 || step.y != 0)) onDrag(step);
        };
    }

    // The finger moved the window by `step` points.
    std::function<void(ui::Point step)> onDrag;

    void touchesBegan(const std::vector<ui::Touch>& touches) override { gesturesTouchesBegan(touches); }
    void touchesMoved(const std::vector<ui::Touch>& touches) override { gesturesTouchesMoved(touches); }
    void touchesEnded(const std::vector<ui::Touch>& touches) override { gesturesTouchesEnded(touches); }
    void touchesCancelled(const std::vector<ui::Touch>& touches) override {
        gesturesTouchesCancelled(touches);
    }

private:
    ui::Point reported_;
};

}  // namespace slate
