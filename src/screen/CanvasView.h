#pragma once
// The receiver screen's canvas: the view that holds the picture and its
// overlays, and recognises a tap on them. A tap is one touch (finger or
// pointer press) that lifts within 10 points of where it went down while no
// other touch joined it; a touch cancelled by the window, moved further or
// joined by a second touch is no tap.
//
// Main queue only.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/ui/View.h"

namespace slate {

class CanvasView final : public ui::View {
public:
    static constexpr double kTapMovement = 10;  // points

    // Called with the tap's location in the canvas's coordinates.
    std::function<void(ui::Point location)> onTap;

    void touchesBegan(const std::vector<ui::Touch>& touches) override;
    void touchesMoved(const std::vector<ui::Touch>& touches) override;
    void touchesEnded(const std::vector<ui::Touch>& touches) override;
    void touchesCancelled(const std::vector<ui::Touch>& touches) override;

private:
    struct Candidate {
        std::uint64_t touch = 0;
        ui::Point start;  // window points
    };
    std::optional<Candidate> candidate_;
    int down_ = 0;  // touches on the canvas now
};

}  // namespace slate
