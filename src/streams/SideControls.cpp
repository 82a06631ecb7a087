/*
 * Builds the side-control JSON messages and the gates that decide, from one snapshot of state,
 * whether each request may still be sent.
 */
#include "streams/SideControls.h"

namespace slate::streams {

std::string windowTransferContext(std::uint64_t hostIntentRevision, std::int64_t sideGeneration) {
    // For revision 7 and side generation 3, the context is 7:3.
    return std::to_string(hostIntentRevision) + ":" + std::to_string(sideGeneration);
}

nlohmann::json sideInputModeMessage(std::string_view mode) {
    return {{"type", "sideInputMode"}, {"mode", mode}};
}

bool isDisplayMode(std::string_view mode) {
    return mode == "mirror" || mode == "extend";
}

nlohmann::json sideDisplayModeMessage(std::string_view mode) {
    return {{"type", "sideDisplayMode"}, {"mode", mode}};
}

nlohmann::json orientationFitMessage() {
    return {{"type", "sideDisplayFit"}, {"enabled", true}};
}

nlohmann::json sideToolMessage(std::string_view tool, bool enabled) {
    return {{"type", tool}, {"enabled", enabled}};
}

nlohmann::json exclusiveSpeakerMessage(bool enabled) {
    return {{"type", "legacyExclusiveSpeaker"}, {"enabled", enabled}};
}

bool maySendDisplayMode(const SideControlState& s) {
    return s.isConnected && s.supportsSideTools && s.revisionUnchanged && s.expectedHostDisplayed;
}

bool mayRequestOrientationFit(const SideControlState& s) {
    // This is the strictest gate: orientation fit also needs the sign-in screen unlocked and the
    // app in the foreground and not backgrounded.
    return s.isConnected && s.supportsSideTools && !s.secureLoginLocked && s.revisionUnchanged &&
           s.expectedHostDisplayed && s.foreground && !s.backgrounded;
}

bool maySendSideTool(const SideControlState& s) {
    // Side tools check only the connection and the capability, not the revision, the generation or
    // the displayed host.
    return s.isConnected && s.supportsSideTools;
}

bool maySendExclusiveSpeaker(const SideControlState& s) {
    // Only the exclusive speaker gate also requires the caller's generation to be the side
    // generation.
    return s.isConnected && s.supportsSideTools && s.generationCurrent && s.revisionUnchanged &&
           s.expectedHostDisplayed;
}

}  // namespace slate::streams
