#pragma once
// The screen's small popover cards (icon menus, About): a full-window
// backdrop whose touch closes the card, the card itself, which keeps its
// touches from reaching what lies beneath, and where the card goes.

#include <functional>
#include <vector>

#include "platform/ui/Geometry.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

namespace slate {

class PopoverBackdrop final : public ui::View {
public:
    std::function<void()> onTouchOutside;
    void touchesBegan(const std::vector<ui::Touch>&) override {}
    void touchesMoved(const std::vector<ui::Touch>&) override {}
    void touchesCancelled(const std::vector<ui::Touch>&) override {}
    void touchesEnded(const std::vector<ui::Touch>&) override {
        if (auto handler = onTouchOutside) handler();
    }
};

// The dark blurred card: the blur takes away what lies behind, so the
// card is drawn as its opaque dark tint and nothing behind it shows
// through its text.
inline ui::Color popoverCardColor() {
    return ui::Color::rgb(0.08, 0.09, 0.11);
}

// What lies beneath a popover is dimmed as under the screen's turned
// presentations (black at 0.35); under such a presentation, which dims it
// already and places the controller's view where the card goes, the
// backdrop stays clear.
void dimBeneathPopover(ui::View& backdrop, const ui::ViewController& controller);

class PopoverCard final : public ui::View {
public:
    void touchesBegan(const std::vector<ui::Touch>&) override {}
    void touchesMoved(const std::vector<ui::Touch>&) override {}
    void touchesEnded(const std::vector<ui::Touch>&) override {}
    void touchesCancelled(const std::vector<ui::Touch>&) override {}
};

// The card's origin in `area` (the presenting window's bounds): beside the
// source on the side with the most room (below or above only unless
// `sideways`), so that the source stays in view; centred without a source;
// always 12 points inside.
ui::Point popoverCardOrigin(ui::Rect area, ui::Size card, const ui::ViewController::PopoverSource& source,
                            bool sideways = true);

}  // namespace slate
