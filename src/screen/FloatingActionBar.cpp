/*
 * Builds and drives the floating action bar's panel and launcher. create constructs the object,
 * then build wires its subviews and closures, which need weak_from_this. layout places everything
 * from a FloatingBarLayout. setExpanded sets the end alphas and transforms at once and hides the
 * unused side after kAnimationSeconds, unless a later switch has changed animationEpoch_. Control
 * presses feed tracking_ and onInteraction, so the screen can keep the bar open while it is in
 * use.
 */
#include "screen/FloatingActionBar.h"

#include <algorithm>
#include <limits>

#include "platform/ui/CairoPainter.h"
#include "screen/ActionIcon.h"

namespace slate {

namespace {

// The shared ground of the expanded panel and the collapsed launcher, slightly translucent.
const ui::Color kCard = ui::Color::rgb(0.08, 0.09, 0.11, 0.92);

}  // namespace

std::shared_ptr<FloatingActionBar> FloatingActionBar::create(std::vector<std::shared_ptr<ui::Button>> items,
                                                             std::shared_ptr<ui::View> battery,
                                                             DispatchQueue& queue, bool chinese,
                                                             double scale) {
    // Built in two steps because weak_from_this in build yields an empty pointer until a
    // shared_ptr owns the bar.
    auto bar = std::make_shared<FloatingActionBar>(queue);
    bar->build(std::move(items), std::move(battery), chinese, scale);
    return bar;
}

FloatingActionBar::FloatingActionBar(DispatchQueue& queue)
    : queue_(queue),
      launcher_(std::make_shared<ui::Button>()),
      panel_(std::make_shared<ui::View>()),
      scroll_(std::make_shared<ui::ScrollView>()),
      collapseButton_(std::make_shared<ui::Button>()),
      glyph_(std::make_shared<ui::Label>()),
      heading_(std::make_shared<ui::Label>()) {}

void FloatingActionBar::build(std::vector<std::shared_ptr<ui::Button>> items,
                              std::shared_ptr<ui::View> battery, bool chinese, double scale) {
    // Closures hold the bar weakly: the buttons and scroll view the bar owns keep these closures,
    // so a strong capture would keep the bar alive through its own children.
    std::weak_ptr<FloatingActionBar> weak = weak_from_this();
    panel_->setBackgroundColor(kCard);
    panel_->setCornerRadius(22);

    heading_->setText(chinese ? "副屏助手" : "Display Assistant");
    heading_->setFont(ui::Font::system(18, ui::FontWeight::semibold));
    heading_->setTextColor(ui::Color::white(1));
    panel_->addSubview(heading_);

    battery_ = std::move(battery);
    if (battery_) panel_->addSubview(battery_);
    panel_->addSubview(scroll_);

    items_ = std::move(items);
    for (auto& item : items_) {
        // The icon is chosen once, from the title the tile has now.
        item->setImage(ActionIcon::image(item->title(), scale));
        item->setTitleFont(ui::Font::system(12, ui::FontWeight::medium));
        scroll_->contentView()->addSubview(item);
    }
    // Moving the tiles counts as using the bar.
    scroll_->onUserScroll = [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Calls a copy of the handler, so reassigning onInteraction inside it does not destroy the
        // running function.
        if (auto handler = self->onInteraction) handler();
    };

    collapseButton_->setTitle("›");
    collapseButton_->setTitleColor(ui::Color::white(1));
    collapseButton_->setTitleFont(ui::Font::system(23, ui::FontWeight::medium));
    collapseButton_->setAccessibilityLabel(chinese ? "收起动作条" : "Collapse action bar");
    panel_->addSubview(collapseButton_);

    launcher_->setBackgroundColor(kCard);
    launcher_->setCornerRadius(22);
    glyph_->setText("•••");
    glyph_->setTextColor(ui::Color::white(1));
    glyph_->setTextAlignment(ui::TextAlignment::center);
    glyph_->setFont(ui::Font::system(19, ui::FontWeight::semibold));
    glyph_->setUserInteractionEnabled(false);
    launcher_->addSubview(glyph_);
    launcher_->setAccessibilityLabel(chinese ? "展开副屏动作条" : "Expand display controls");
    launcher_->setAccessibilityHint(chinese ? "显示触控、键盘、音频和更多工具"
                                            : "Show touch, keyboard, audio and more tools");

    auto toggle = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto handler = self->onToggle) handler();
    };
    // The launcher and the collapse button share one toggle, and the screen decides the new state
    // through onToggle.
    launcher_->addAction(ui::ControlEvent::touchUpInside, toggle);
    collapseButton_->addAction(ui::ControlEvent::touchUpInside, toggle);

    // Every control of the bar counts as an interaction; the press itself
    // (not only its release) holds the bar open.
    std::vector<std::shared_ptr<ui::Button>> controls = items_;
    // The launcher is not in this list, so pressing it reaches the screen only through onToggle.
    controls.push_back(collapseButton_);
    for (auto& control : controls) {
        // The raw pointer serves only as a key in tracking_; the closures do not keep the control
        // alive through it.
        const ui::View* identity = control.get();
        control->addAction(ui::ControlEvent::touchDown, [weak, identity] {
            if (auto self = weak.lock()) self->touchBegan(identity);
        });
        control->addAction(ui::ControlEvent::touchUp, [weak, identity] {
            if (auto self = weak.lock()) self->touchEnded(identity);
        });
    }
    launcher_->setHidden(true);
}

void FloatingActionBar::fitHeading() {
    // 18 points when the title fits; smaller (down to 12) rather than cut.
    const double width = heading_->bounds().width;
    // Drops in half-point steps: a 120-point heading that needs 130, 124 and 118 points at 18,
    // 17.5 and 17 settles on 17; at 12 it stops even if the text is still too wide.
    double size = 18;
    const auto needs = [this](double points) {
        return ui::measureText(heading_->text(), ui::Font::system(points, ui::FontWeight::semibold),
                               std::numeric_limits<double>::infinity())
            .width;
    };
    while (size > 12 && needs(size) > width) size -= 0.5;
    // The font is set only when it changes, so repeated layouts at the same width leave the label
    // untouched.
    if (heading_->font().size != size) heading_->setFont(ui::Font::system(size, ui::FontWeight::semibold));
}

void FloatingActionBar::touchBegan(const ui::View* control) {
    // tracking_ is a set, so a repeated press of the same control adds nothing and one release
    // clears it.
    tracking_.insert(control);
    if (auto handler = onInteraction) handler();
}

void FloatingActionBar::touchEnded(const ui::View* control) {
    // Erasing a control that was never inserted does nothing; either way the interaction is
    // reported.
    tracking_.erase(control);
    if (auto handler = onInteraction) handler();
}

void FloatingActionBar::applyEndState(bool expanded) {
    const bool companion = keyboardCompanionVisible_;
    if (expanded) {
        panel_->setAlpha(1);
        panel_->setTransform(ui::AffineTransform::identity());
        launcher_->setAlpha(0);
        launcher_->setTransform(ui::AffineTransform::scale(0.8, 0.8));
    } else {
        panel_->setAlpha(0);
        // Collapsed, the panel ends shifted 18 points right and scaled to 0.92, while the launcher
        // returns to full size at 0.85 alpha.
        panel_->setTransform(
            ui::AffineTransform::translation(18, 0).concatenating(ui::AffineTransform::scale(0.92, 0.92)));
        launcher_->setAlpha(0.85);
        launcher_->setTransform(ui::AffineTransform::identity());
    }
    // The keyboard button shows at 0.85 while collapsed, or while expanded if its companion view
    // is shown; otherwise its alpha goes to 0.
    if (auto button = keyboard.lock()) button->setAlpha(!expanded || companion ? 0.85 : 0);
}

void FloatingActionBar::complete(bool expanded) {
    // Runs once the switch ends: only now is the side not shown hidden, so both sides stay visible
    // during the fade.
    panel_->setUserInteractionEnabled(expanded);
    panel_->setHidden(!expanded);
    launcher_->setHidden(expanded);
    if (auto button = keyboard.lock()) button->setHidden(expanded && !keyboardCompanionVisible_);
}

void FloatingActionBar::setExpanded(bool expanded, bool animated, bool reduceMotion) {
    // A repeated request for the current state is ignored and does not bump the epoch.
    if (expanded == expanded_) return;
    expanded_ = expanded;
    // The epoch marks this switch; a later call increments it and voids this switch's delayed
    // completion.
    const std::uint64_t epoch = ++animationEpoch_;
    panel_->setHidden(false);
    launcher_->setHidden(false);
    panel_->setUserInteractionEnabled(true);
    // The launcher takes touches only when the target state is collapsed.
    launcher_->setUserInteractionEnabled(!expanded);
    if (auto button = keyboard.lock()) {
        button->setHidden(false);
        button->setUserInteractionEnabled(!expanded || keyboardCompanionVisible_);
    }
    applyEndState(expanded);
    if (!animated || reduceMotion) {
        complete(expanded);
        return;
    }
    std::weak_ptr<FloatingActionBar> weak = weak_from_this();
    // Completion waits kAnimationSeconds on the queue, and the bar is captured weakly so a dropped
    // bar is not kept alive.
    queue_.asyncAfter(kAnimationSeconds, [weak, epoch, expanded] {
        auto self = weak.lock();
        // A newer switch owns the views now.
        if (!self || self->animationEpoch_ != epoch) return;
        self->complete(expanded);
    });
}

void FloatingActionBar::layout(const ui::Rect& bounds, const ui::EdgeInsets& safeArea,
                               double keyboardCompanionHeight) {
    const bool companion = keyboardCompanionHeight > 0;
    // Only a change in companion visibility touches the keyboard button here; otherwise
    // setExpanded and complete own its state.
    if (companion != keyboardCompanionVisible_) {
        keyboardCompanionVisible_ = companion;
        const bool visible = companion || !expanded_;
        if (auto button = keyboard.lock()) {
            button->setHidden(!visible);
            button->setUserInteractionEnabled(visible);
            button->setAlpha(visible ? 0.85 : 0);
        }
    }
    int visible = 0;
    // Hidden tiles get no slot: with 7 items of which 2 are hidden, the layout is made for 5
    // tiles, and the visible ones take l.tiles[0..4] in order.
    for (const auto& item : items_) visible += item->isHidden() ? 0 : 1;
    const FloatingBarLayout l = FloatingBarLayout::make(bounds, safeArea, visible, keyboardCompanionHeight);
    // Size and centre, so a collapse transform keeps acting about the centre.
    panel_->setBoundsSize(l.panel.size());
    panel_->setCenter(l.panel.center());
    heading_->setFrame(l.heading);
    fitHeading();
    if (battery_) battery_->setFrame(l.battery);
    collapseButton_->setFrame(l.collapseButton);
    scroll_->setFrame(l.scroll);
    std::size_t j = 0;
    for (const auto& item : items_) {
        if (item->isHidden()) continue;
        item->setFrame(l.tiles[j++]);
    }
    // A panel shorter than its tiles scrolls them; the offset stays within them.
    scroll_->setContentSize({l.scroll.width, l.contentHeight});
    // Keeps the vertical offset and resets the horizontal one to 0; the content is exactly as wide
    // as the scroll view.
    scroll_->setContentOffset({0, scroll_->contentOffset().y});
    launcher_->setBoundsSize(l.launcher.size());
    launcher_->setCenter(l.launcher.center());
    glyph_->setFrame(launcher_->bounds());
    if (auto button = keyboard.lock()) button->setFrame(l.keyboardButton);
}

}  // namespace slate
