/*
 * Loads a window list from a JSON file and answers the receiver's window and display messages from
 * it, without keeping any state between answers. load rejects unreadable files and anything that
 * is not a JSON array, but keeps the array's entries as they are. announcement and answer build
 * every reply fresh from the stored items and the starting display mode, so answering never
 * changes what a later answer returns.
 */
#include "WindowHost.h"

#include <fstream>
#include <sstream>

#include "platform/Uuid.h"

namespace samplehost {

std::expected<WindowHost, std::string> WindowHost::load(const std::filesystem::path& path,
                                                        std::string displayMode) {
    std::ifstream in(path);
    if (!in) return std::unexpected("cannot read the window list " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    // Parsing with exceptions off: malformed text comes back as a discarded value instead of
    // throwing, and the next check turns it into an error.
    auto items = nlohmann::json::parse(text.str(), nullptr, false);
    if (items.is_discarded() || !items.is_array())
        return std::unexpected("the window list " + path.string() + " is not a JSON array");
    return WindowHost(std::move(items), std::move(displayMode));
}

nlohmann::json WindowHost::displayState(const std::string& mode) {
    // Always the settled state (transitioning false) with extend available, whatever mode is
    // passed.
    return {
        {"type", "sideDisplayState"}, {"mode", mode}, {"transitioning", false}, {"extendAvailable", true}};
}

nlohmann::json WindowHost::announcement() const {
    // Order matters to the receiver: the side tools first, then the display state in the starting
    // mode, then the window capability.
    return nlohmann::json::array({
        {{"type", "sideTools"},
         {"version", 1},
         {"capabilities", {{"displayMode", true}, {"exitFullscreen", true}}}},
        displayState(displayMode_),
        {{"type", "sideWindowCapability"}, {"v", 2}, {"allowed", true}},
    });
}

std::optional<nlohmann::json> WindowHost::answer(const nlohmann::json& message) const {
    const std::string type = message.value("type", std::string());
    // A display mode request needs no requestID. Any mode other than "mirror" or "extend", or a
    // missing or non-string mode, gets no answer at all.
    if (type == "sideDisplayMode") {
        // Switches at once: the settled state in the asked mode.
        const auto mode = message.find("mode");
        if (mode == message.end() || !mode->is_string()) return std::nullopt;
        const std::string wanted = mode->get<std::string>();
        if (wanted != "mirror" && wanted != "extend") return std::nullopt;
        return displayState(wanted);
    }
    const auto requestID = message.find("requestID");
    // The list and move requests echo the requestID, so without one neither gets an answer.
    if (requestID == message.end()) return std::nullopt;
    if (type == "sideWindowList") {
        return nlohmann::json{{"type", "sideWindowList"},
                              {"requestID", *requestID},
                              {"direction", message.value("direction", nlohmann::json())},
                              {"listID", slate::uuid::randomLower()},
                              {"items", items_}};
    }
    if (type == "sideWindowMove") {
        std::string moved = "窗口已移动";
        // Entries that are not objects, or that lack an id or a string title, are skipped. Each
        // entry whose id matches appends its title, so duplicate ids add several titles, and no
        // match leaves the base text alone.
        for (const auto& item : items_) {
            if (item.is_object() && item.contains("id") && message.contains("windowID") &&
                item["id"] == message["windowID"] && item.contains("title") && item["title"].is_string()) {
                moved += "：" + item["title"].get<std::string>();
            }
        }
        return nlohmann::json{{"type", "sideWindowResult"}, {"requestID", *requestID}, {"message", moved}};
    }
    return std::nullopt;
}

}  // namespace samplehost
