/*
 * Colours shared by the account screens, written as 0–255 channel values and converted to the unit
 * range that `Color::rgb` takes.
 */
#pragma once
// The colours the account screens share.

#include "platform/ui/Style.h"

namespace slate::account::ui::palette {

// Each channel is divided by 255, so `rgb(16, 24, 39)` gives about 0.063, 0.094 and 0.153; alpha
// passes through unchanged.
inline slate::ui::Color rgb(int r, int g, int b, double alpha = 1) {
    return slate::ui::Color::rgb(r / 255.0, g / 255.0, b / 255.0, alpha);
}

inline const slate::ui::Color kBackground = rgb(16, 24, 39);
inline const slate::ui::Color kSurface = rgb(27, 38, 56);
inline const slate::ui::Color kFieldBackground = rgb(20, 31, 49);
inline const slate::ui::Color kPrimary = rgb(245, 248, 252);
inline const slate::ui::Color kSecondary = rgb(182, 196, 215);
inline const slate::ui::Color kAccent = rgb(121, 182, 255);
inline const slate::ui::Color kDestructive = rgb(255, 148, 154);

}  // namespace slate::account::ui::palette
