#pragma once
// A push button: a title (per state) and an optional image, centred; runs
// its actions when a touch that began on it ends inside it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace slate::ui {

enum class ControlState { normal, highlighted, disabled };

enum class ControlEvent {
    touchUpInside,
    touchDown,  // a touch began on the enabled button
    touchUp,    // that touch ended (inside or outside) or was cancelled
};

class Button : public View {
public:
    Button() = default;

    // A state without a title of its own shows the normal one.
    void setTitle(std::string title, ControlState state = ControlState::normal);
    const std::string& title(ControlState state = ControlState::normal) const;
    void setTitleColor(const Color& color, ControlState state = ControlState::normal);
    Color titleColor(ControlState state = ControlState::normal) const;
    const Font& titleFont() const { return font_; }
    void setTitleFont(const Font& font);
    const Image& image() const { return image_; }
    void setImage(Image image);

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    bool isHighlighted() const { return tracking_.has_value() && inside_; }
    ControlState state() const;

    void addAction(ControlEvent event, std::function<void()> action);
    // Runs the actions of `event` in the order they were added.
    void sendActions(ControlEvent event);

    View* hitTest(Point p) override;
    void touchesBegan(const std::vector<Touch>& touches) override;
    void touchesMoved(const std::vector<Touch>& touches) override;
    void touchesEnded(const std::vector<Touch>& touches) override;
    void touchesCancelled(const std::vector<Touch>& touches) override;
    void draw(Painter& painter) const override;

private:
    std::map<ControlState, std::string> titles_;
    std::map<ControlState, Color> titleColors_;
    Font font_ = Font::system(17);
    Image image_;
    bool enabled_ = true;
    std::optional<std::uint64_t> tracking_;  // the touch that began on the button
    bool inside_ = false;
    std::vector<std::pair<ControlEvent, std::function<void()>>> actions_;
};

}  // namespace slate::ui
