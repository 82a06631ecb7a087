#pragma once
// A keyed animation of one view property, from one value to another over a
// duration, optionally repeated forever. The view stores the record; the
// renderer evaluates it against the clock at draw time, so the model's own
// properties never change while an animation runs.

#include <cmath>
#include <cstdint>
#include <optional>

namespace slate::ui {

enum class AnimatedProperty {
    rotationZ,     // radians, about the view's centre
    translationX,  // points, added after the view's transform
    opacity,       // 0 to 1, multiplied into the view's alpha
};

// `hold` keeps `from` for the first half of every run and `to` for the
// second (a blinking caret).
enum class AnimationTiming { linear, easeInEaseOut, hold };

struct Animation {
    AnimatedProperty property = AnimatedProperty::rotationZ;
    double from = 0;
    double to = 0;
    double duration = 1;  // seconds
    bool repeatsForever = false;
    AnimationTiming timing = AnimationTiming::linear;
    // Uptime of the first frame that showed it; stamped by the first draw.
    std::optional<double> beginTime;
    // Set by the view when the animation is added; a new number means a
    // restarted animation.
    std::uint64_t serial = 0;

    // The value at uptime `now`; `from` before the first draw.
    double valueAt(double now) const {
        if (!beginTime || !(duration > 0)) return from;
        double progress = (now - *beginTime) / duration;
        if (progress < 0) progress = 0;
        if (repeatsForever) {
            progress -= std::floor(progress);
        } else if (progress > 1) {
            progress = 1;
        }
        if (timing == AnimationTiming::easeInEaseOut) progress = progress * progress * (3 - 2 * progress);
        if (timing == AnimationTiming::hold) progress = progress < 0.5 ? 0 : 1;
        return from + (to - from) * progress;
    }
};

}  // namespace slate::ui
