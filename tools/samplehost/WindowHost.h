#pragma once
// A host that offers its windows for transfer: once the session is up it
// says it has side tools (it may switch its display mode and leave a
// full-screen window, which it only records), shows its
// display in the given mode (extended unless told otherwise) and allows
// window transfer; it answers every "sideWindowList" request with the
// windows of a file (for either direction, under a fresh list id), every
// "sideWindowMove" with a "sideWindowResult" naming the moved window, and
// every "sideDisplayMode" with its display state in the asked mode. The
// requests themselves are in the report's control messages.
//
// The file holds a JSON array of {"id", "app", "title"} objects, sent as
// they are (a test may put malformed entries in on purpose).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace samplehost {

class WindowHost {
public:
    // `displayMode` is "extend" or "mirror": the display's mode at the start.
    static std::expected<WindowHost, std::string> load(const std::filesystem::path& path,
                                                       std::string displayMode = "extend");

    // The announcement that opens window transfer, in sending order.
    nlohmann::json announcement() const;
    // The answer to a receiver message; none when it is not a window request.
    std::optional<nlohmann::json> answer(const nlohmann::json& message) const;

private:
    WindowHost(nlohmann::json items, std::string displayMode)
        : items_(std::move(items)), displayMode_(std::move(displayMode)) {}
    static nlohmann::json displayState(const std::string& mode);
    nlohmann::json items_;
    std::string displayMode_;
};

}  // namespace samplehost
