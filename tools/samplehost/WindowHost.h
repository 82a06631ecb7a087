#pragma once
// A host that offers its windows for transfer: once the session is up it
// says it has side tools, shows an extended display and allows window
// transfer; it answers every "sideWindowList" request with the windows of
// a file (for either direction, under a fresh list id) and every
// "sideWindowMove" with a "sideWindowResult" naming the moved window. The
// move requests themselves are in the report's control messages.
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
    static std::expected<WindowHost, std::string> load(const std::filesystem::path& path);

    // The announcement that opens window transfer, in sending order.
    nlohmann::json announcement() const;
    // The answer to a receiver message; none when it is not a window request.
    std::optional<nlohmann::json> answer(const nlohmann::json& message) const;

private:
    explicit WindowHost(nlohmann::json items) : items_(std::move(items)) {}
    nlohmann::json items_;
};

}  // namespace samplehost
