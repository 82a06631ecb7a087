#pragma once
// The screen direction the user fixed for the receiver screen, kept in the
// user defaults under "SlateViewerPanel.screenDirection" as "system",
// "landscape" or "portrait"; absent or unknown values read as system.

#include <array>
#include <string_view>

#include "platform/UserDefaults.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Window.h"

namespace slate {

enum class ReceiverScreenDirection { system, landscape, portrait };

inline constexpr std::string_view kScreenDirectionKey = "SlateViewerPanel.screenDirection";

inline ReceiverScreenDirection preferredScreenDirection(const UserDefaults& defaults) {
    const auto raw = defaults.string(kScreenDirectionKey);
    if (raw == "landscape") return ReceiverScreenDirection::landscape;
    if (raw == "portrait") return ReceiverScreenDirection::portrait;
    return ReceiverScreenDirection::system;
}

// The raw values and menu titles, in menu order.
inline constexpr std::array<std::string_view, 3> kScreenDirectionRawValues = {"system", "landscape",
                                                                              "portrait"};
inline constexpr std::array<std::string_view, 3> kScreenDirectionTitles = {"跟随系统", "横屏", "竖屏"};

inline void saveScreenDirection(UserDefaults& defaults, ReceiverScreenDirection direction) {
    (void)defaults.set(kScreenDirectionKey, kScreenDirectionRawValues[static_cast<int>(direction)]);
}

// The turn that shows `direction` on an interface in `orientation`: k
// quarter turns, with the sines and cosines written out so a turn is exact.
inline ui::AffineTransform screenDirectionTransform(ReceiverScreenDirection direction,
                                                    ui::InterfaceOrientation orientation) {
    int k = 0;
    switch (direction) {
        case ReceiverScreenDirection::system:
            break;
        case ReceiverScreenDirection::landscape:
            k = orientation == ui::InterfaceOrientation::portraitUpsideDown ? 1
                : orientation == ui::InterfaceOrientation::landscapeLeft ||
                        orientation == ui::InterfaceOrientation::landscapeRight
                    ? 0
                    : 3;
            break;
        case ReceiverScreenDirection::portrait:
            k = orientation == ui::InterfaceOrientation::portraitUpsideDown ? 2
                : orientation == ui::InterfaceOrientation::landscapeLeft    ? 1
                : orientation == ui::InterfaceOrientation::landscapeRight   ? 3
                                                                            : 0;
            break;
    }
    static constexpr double kCos[] = {1, 0, -1, 0};
    static constexpr double kSin[] = {0, 1, 0, -1};
    return {kCos[k], kSin[k], -kSin[k], kCos[k], 0, 0};
}

}  // namespace slate
