#pragma once
// The floating action bar at the right edge of the screen: expanded, a dark
// card with a heading, a "›" collapse button and a grid of the tool strip's
// tiles (three per row); collapsed, a small "•••" launcher with the keyboard
// button below it. Not itself a view: it owns the panel and the launcher,
// which the screen adds to its workspace.
//
// State changes are counted; the end of a switch's animation applies its
// final visibility only when no newer switch happened meanwhile.
//
// Main queue only. The keyboard button is held weakly (the screen owns it).

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/View.h"
#include "screen/FloatingBarLayout.h"

namespace slate {

class FloatingActionBar : public std::enable_shared_from_this<FloatingActionBar> {
public:
    static constexpr double kAnimationSeconds = 0.25;

    // `items` become the tiles in this order; `battery` goes to the header.
    // `queue` runs the ends of animations; `chinese` picks the texts.
    static std::shared_ptr<FloatingActionBar> create(std::vector<std::shared_ptr<ui::Button>> items,
                                                     std::shared_ptr<ui::View> battery, DispatchQueue& queue,
                                                     bool chinese, double scale);

    std::function<void()> onToggle;
    std::function<void()> onInteraction;
    std::weak_ptr<ui::Button> keyboard;

    const std::shared_ptr<ui::View>& panel() const { return panel_; }
    const std::shared_ptr<ui::Button>& launcher() const { return launcher_; }
    const std::shared_ptr<ui::Button>& collapseButton() const { return collapseButton_; }
    const std::shared_ptr<ui::ScrollView>& scroll() const { return scroll_; }
    const std::shared_ptr<ui::Label>& heading() const { return heading_; }
    const std::vector<std::shared_ptr<ui::Button>>& items() const { return items_; }
    bool expanded() const { return expanded_; }
    std::uint64_t animationEpoch() const { return animationEpoch_; }
    // A control of the bar is under a finger, or a finger drags its tiles.
    bool isTracking() const { return !tracking_.empty() || scroll_->isDragging(); }
    void clearTracking() { tracking_.clear(); }

    // Without animation (or with Reduce Motion) the end state and its
    // completion apply at once.
    void setExpanded(bool expanded, bool animated, bool reduceMotion = false);
    void layout(const ui::Rect& bounds, const ui::EdgeInsets& safeArea, double keyboardCompanionHeight);

    FloatingActionBar(DispatchQueue& queue);  // through create()

private:
    void build(std::vector<std::shared_ptr<ui::Button>> items, std::shared_ptr<ui::View> battery,
               bool chinese, double scale);
    void fitHeading();
    void applyEndState(bool expanded);
    void complete(bool expanded);
    void touchBegan(const ui::View* control);
    void touchEnded(const ui::View* control);

    DispatchQueue& queue_;  // the main queue, outlives the screen
    std::shared_ptr<ui::Button> launcher_;
    std::shared_ptr<ui::View> panel_;
    std::shared_ptr<ui::ScrollView> scroll_;
    std::shared_ptr<ui::Button> collapseButton_;
    std::shared_ptr<ui::Label> glyph_;
    std::vector<std::shared_ptr<ui::Button>> items_;
    std::shared_ptr<ui::View> battery_;
    std::shared_ptr<ui::Label> heading_;
    bool expanded_ = true;
    bool keyboardCompanionVisible_ = false;
    std::uint64_t animationEpoch_ = 0;
    std::set<const ui::View*> tracking_;  // identities only, never dereferenced
};

}  // namespace slate
