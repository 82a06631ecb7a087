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

class PopoverCard final : public ui::View {
public:
    void touchesBegan(const std::vector<ui::Touch>&) override {}
    void touchesMoved(const std::vector<ui::Touch>&) override {}
    void touchesEnded(const std::vector<ui::Touch>&) override {}
    void touchesCancelled(const std::vector<ui::Touch>&) override {}
};

// The card's origin in `area` (the presenting window's bounds): below the
// source, or above it when it does not fit below, or (when `sideways`)
// left of it when it fits neither; centred without a source; always 12
// points inside.
ui::Point popoverCardOrigin(ui::Rect area, ui::Size card, const ui::ViewController::PopoverSource& source,
                            bool sideways = true);

}  // namespace slate
