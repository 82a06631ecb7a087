/*
 * A button that draws an optional centred image and a title for its current state, follows one
 * touch from down to up, and sends the actions registered for each control event. Titles and title
 * colours fall back from the asked state to normal, then to an empty title or the default blue.
 * The state is disabled when not enabled, highlighted when isHighlighted() says so, and normal
 * otherwise. Each change in tracking, in whether the touch is inside, or in content marks the
 * button for redisplay.
 */
#include "platform/ui/Button.h"

namespace slate::ui {

namespace {
// The default title colour of a button: the system's blue.
const Color kDefaultTitleColor = Color::rgb(0, 0.478, 1);
}  // namespace

void Button::setTitle(std::string title, ControlState state) {
    titles_[state] = std::move(title);
    setNeedsDisplay();
}

const std::string& Button::title(ControlState state) const {
    static const std::string kNone;
    // Lookup order: the asked state, then normal, then a static empty string, so the returned
    // reference stays valid.
    if (auto it = titles_.find(state); it != titles_.end()) return it->second;
    if (auto it = titles_.find(ControlState::normal); it != titles_.end()) return it->second;
    return kNone;
}

void Button::setTitleColor(const Color& color, ControlState state) {
    titleColors_[state] = color;
    setNeedsDisplay();
}

Color Button::titleColor(ControlState state) const {
    if (auto it = titleColors_.find(state); it != titleColors_.end()) return it->second;
    if (auto it = titleColors_.find(ControlState::normal); it != titleColors_.end()) return it->second;
    return kDefaultTitleColor;
}

void Button::setTitleFont(const Font& font) {
    font_ = font;
    setNeedsDisplay();
}

void Button::setImage(Image image) {
    image_ = std::move(image);
    setNeedsDisplay();
}

void Button::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    // A touch tracked when the button is disabled is dropped, so its later end sends no actions.
    if (!enabled) tracking_.reset();
    setNeedsDisplay();
}

ControlState Button::state() const {
    if (!enabled_) return ControlState::disabled;
    return isHighlighted() ? ControlState::highlighted : ControlState::normal;
}

void Button::addAction(ControlEvent event, std::function<void()> action) {
    actions_.emplace_back(event, std::move(action));
}

void Button::sendActions(ControlEvent event) {
    // An action may add actions or destroy the button's owner; run a copy.
    auto actions = actions_;
    // The button is held alive while the copied actions run.
    auto keep = shared_from_this();
    for (auto& [which, action] : actions) {
        if (which == event && action) action();
    }
}

View* Button::hitTest(Point p) {
    // A disabled button lets touches through to what lies beneath it.
    return enabled_ ? View::hitTest(p) : nullptr;
}

void Button::touchesBegan(const std::vector<Touch>& touches) {
    // Only the first touch of a began set is tracked; a touch that begins while another is tracked
    // is ignored.
    if (tracking_ || touches.empty() || !enabled_) return;
    tracking_ = touches.front().id;
    inside_ = true;
    setNeedsDisplay();
    sendActions(ControlEvent::touchDown);
}

void Button::touchesMoved(const std::vector<Touch>& touches) {
    for (const Touch& t : touches) {
        if (tracking_ != t.id) continue;
        const bool inside = pointInside(pointFromWindow(t.location));
        // The button redraws only when the touch crosses its edge.
        if (inside != inside_) {
            inside_ = inside;
            setNeedsDisplay();
        }
    }
}

void Button::touchesEnded(const std::vector<Touch>& touches) {
    for (const Touch& t : touches) {
        if (tracking_ != t.id) continue;
        // Tracking is cleared before any action runs. touchUpInside goes out only when the button
        // is enabled and the touch ends within its bounds; touchUp always follows.
        tracking_.reset();
        setNeedsDisplay();
        // An action may drop the owner's reference; this keeps the button alive for the touchUp
        // send.
        auto keep = shared_from_this();
        if (enabled_ && pointInside(pointFromWindow(t.location))) sendActions(ControlEvent::touchUpInside);
        sendActions(ControlEvent::touchUp);
        return;
    }
}

void Button::touchesCancelled(const std::vector<Touch>& touches) {
    for (const Touch& t : touches) {
        // A cancelled touch sends touchUp but never touchUpInside.
        if (tracking_ == t.id) {
            tracking_.reset();
            setNeedsDisplay();
            sendActions(ControlEvent::touchUp);
        }
    }
}

void Button::draw(Painter& painter) const {
    const ControlState current = state();
    // The image is drawn at its own size, centred in the bounds.
    if (!image_.empty()) {
        const Size s = image_.size();
        painter.drawImage(
            image_, {(bounds().width - s.width) / 2, (bounds().height - s.height) / 2, s.width, s.height},
            ContentMode::center);
    }
    const std::string& text = title(current);
    if (text.empty()) return;
    Color color = titleColor(current);
    // Without a colour set for highlighted, the fallback colour is halved in alpha, so opaque blue
    // becomes 0.5.
    if (current == ControlState::highlighted &&
        titleColors_.find(ControlState::highlighted) == titleColors_.end()) {
        color.alpha *= 0.5;  // the usual dimming while pressed
    }
    painter.drawText(text, bounds(), TextStyle{font_, color, TextAlignment::center, 1});
}

}  // namespace slate::ui
