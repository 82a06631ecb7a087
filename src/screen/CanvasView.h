#pragma once
// The receiver screen's canvas: the view that holds the picture and its
// overlays, and recognises the gestures made on it (finger gestures and
// the native pointer, see TouchGestures).
//
// Main queue only.

#include "platform/ui/TouchGestures.h"
#include "platform/ui/View.h"

namespace slate {

using GestureState = ui::GestureState;
using CanvasGesture = ui::Gesture;

class CanvasView final : public ui::View, public ui::TouchGestures {
public:
    explicit CanvasView(DispatchQueue& queue, ui::GestureSettings settings = {})
        : TouchGestures(*this, queue, settings) {}

    void touchesBegan(const std::vector<ui::Touch>& touches) override { gesturesTouchesBegan(touches); }
    void touchesMoved(const std::vector<ui::Touch>& touches) override { gesturesTouchesMoved(touches); }
    void touchesEnded(const std::vector<ui::Touch>& touches) override { gesturesTouchesEnded(touches); }
    void touchesCancelled(const std::vector<ui::Touch>& touches) override {
        gesturesTouchesCancelled(touches);
    }
    bool handlePointer(const ui::PointerEvent& event) override { return gesturesHandlePointer(event); }
};

}  // namespace slate
