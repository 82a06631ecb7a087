#pragma once
// The tablet's side tools and display controls as control messages, with
// the conditions each request is re-checked against on the receiver queue
// before it leaves, so that a request made for one connection or one
// selected computer never reaches another:
//
//   "sideInputMode"          {"mode"}                 sent at once
//   "sideDisplayMode"        {"mode": "mirror" | "extend"}
//   "sideDisplayFit"         {"enabled": true}        orientation fit
//   a tool name              {"enabled": Bool}        "sideWindowFollow",
//                            "sideExitFullscreen", "sideDisplayFit",
//                            "computerCamera", "sideRecording"
//   "legacyExclusiveSpeaker" {"enabled": Bool}
//
// The window-transfer context ties the host's permission to move windows to
// one connection: "revision:generation" of the host selection and the side
// generation.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace slate::streams {

inline constexpr std::string_view kDisplayModeDroppedLine =
    "display mode request dropped: stale-route-or-capability";
inline constexpr std::string_view kDisplayModeQueuedPrefix = "display mode request queued: ";
// Shown when the host has not completed a display-mode change 30 s after
// the request.
inline constexpr std::string_view kDisplayModeUnfinishedStatus =
    "显示模式切换尚未完成，正在重连所选电脑；不会自动切换到其他电脑。";
inline constexpr double kDisplayModeConfirmSeconds = 30;

std::string windowTransferContext(std::uint64_t hostIntentRevision, std::int64_t sideGeneration);

nlohmann::json sideInputModeMessage(std::string_view mode);
bool isDisplayMode(std::string_view mode);  // "mirror" or "extend", exactly
nlohmann::json sideDisplayModeMessage(std::string_view mode);
nlohmann::json orientationFitMessage();
nlohmann::json sideToolMessage(std::string_view tool, bool enabled);
nlohmann::json exclusiveSpeakerMessage(bool enabled);

// What the queued step of a side request reads, at one moment.
struct SideControlState {
    bool isConnected = false;
    bool supportsSideTools = false;
    bool secureLoginLocked = false;
    bool revisionUnchanged = false;      // the host-intent revision read at the call is still current
    bool expectedHostDisplayed = false;  // the expected host is the displayed one (true when none was given)
    bool foreground = false;
    bool backgrounded = false;
    bool generationCurrent = false;  // the caller's generation is the side generation
};

bool maySendDisplayMode(const SideControlState& state);
bool mayRequestOrientationFit(const SideControlState& state);
bool maySendSideTool(const SideControlState& state);
bool maySendExclusiveSpeaker(const SideControlState& state);

}  // namespace slate::streams
