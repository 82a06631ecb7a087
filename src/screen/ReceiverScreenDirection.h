#pragma once
// The screen direction the user fixed for the receiver screen, kept in the
// user defaults under "SlateViewerPanel.screenDirection" as "system",
// "landscape" or "portrait"; absent or unknown values read as system.

#include <string_view>

#include "platform/UserDefaults.h"

namespace slate {

enum class ReceiverScreenDirection { system, landscape, portrait };

inline constexpr std::string_view kScreenDirectionKey = "SlateViewerPanel.screenDirection";

inline ReceiverScreenDirection preferredScreenDirection(const UserDefaults& defaults) {
    const auto raw = defaults.string(kScreenDirectionKey);
    if (raw == "landscape") return ReceiverScreenDirection::landscape;
    if (raw == "portrait") return ReceiverScreenDirection::portrait;
    return ReceiverScreenDirection::system;
}

}  // namespace slate
