#pragma once
// Input events of the UI model. Locations are in window points; a view
// converts them with View::pointFromWindow.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"

namespace slate::ui {

enum class TouchPhase { began, moved, ended, cancelled };

// A finger on the screen is direct; a mouse or trackpad pressing on a
// view is an indirect pointer touch, which carries the pressed buttons.
enum class TouchType { direct, indirectPointer };

// Bits of pressed pointer buttons.
enum PointerButton : std::uint32_t {
    kPrimaryButton = 1u << 0,
    kSecondaryButton = 1u << 1,
    kMiddleButton = 1u << 2,
};

struct Touch {
    std::uint64_t id = 0;  // the same for every phase of one touch
    TouchPhase phase = TouchPhase::began;
    Point location;  // window points
    TouchType type = TouchType::direct;
    std::uint32_t buttonMask = 0;  // indirect pointer touches only
    // When the touch happened, in uptime seconds of the main queue's clock;
    // 0 when not known (a touch made up by the program). Input may be read
    // well after it happened on a busy machine, so gestures are timed from
    // this, not from when the touch is handled.
    double timestamp = 0;
};

// Pointer activity that is not a touch: moving without a pressed button
// (hover) and scrolling with a wheel or two-finger trackpad swipe.
struct PointerEvent {
    enum class Kind { hover, scroll };
    Kind kind = Kind::hover;
    Point location;     // window points
    Point scrollDelta;  // points; positive y scrolls the content down
    std::uint32_t buttonMask = 0;
    double timestamp = 0;  // as Touch::timestamp
};

// Keys that carry no text, plus `character` for keys pressed with a
// command modifier (shortcuts such as control-C), which produce no text.
enum class Key {
    character,
    returnKey,
    backspace,
    deleteForward,
    tab,
    escape,
    left,
    right,
    up,
    down,
    home,
    end,
    pageUp,
    pageDown,
};

enum KeyModifier : std::uint32_t {
    kShiftModifier = 1u << 0,
    kControlModifier = 1u << 1,
    kAlternateModifier = 1u << 2,
    kCommandModifier = 1u << 3,
};

struct KeyEvent {
    Key key = Key::character;
    std::string characters;  // for Key::character: the key's character, lower case
    std::uint32_t modifiers = 0;
    bool down = true;
    bool repeat = false;
};

// Text from the keyboard or an input method. While an input method composes
// (for example pinyin before the user picks the characters), `composition`
// events carry the provisional text; `commit` carries the final text.
struct TextEvent {
    enum class Kind { commit, composition };
    Kind kind = Kind::commit;
    std::string text;
    int cursor = 0;  // composition only: cursor position in characters
};

}  // namespace slate::ui
