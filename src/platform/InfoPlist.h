#pragma once
// The program's build-time switches (the information property list), read
// from an optional JSON object file. Missing keys and values of the wrong
// type read as absent, so every switch has its default; a file that cannot
// be read or parsed, or nests deeper than kMaxJsonNesting, gives all
// defaults and one log line naming it; the file itself is left as it is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace slate {

class InfoPlist {
public:
    static constexpr std::int64_t kDefaultSignalingPort = 9444;

    InfoPlist() = default;  // every switch at its default
    explicit InfoPlist(nlohmann::json values);

    // A missing file is normal (no switches set) and is not logged.
    static InfoPlist load(const std::filesystem::path& file);

    // The value when `key` holds a JSON integer (not a boolean, not a
    // fraction), else `fallback`.
    std::int64_t integer(std::string_view key, std::int64_t fallback) const;
    // True only when `key` holds JSON true.
    bool boolean(std::string_view key) const;
    // The text when `key` holds a JSON string, else none.
    std::optional<std::string> string(std::string_view key) const;
    // The list when `key` holds an array of strings only, else empty.
    std::vector<std::string> strings(std::string_view key) const;
    // The list when `key` holds an array of strings only (possibly empty),
    // else none: tells an empty list from an absent or invalid one.
    std::optional<std::vector<std::string>> stringList(std::string_view key) const;

    // "P2PSignalingPort" when it is an integer in 1...65535, else 9444.
    std::uint16_t signalingPort() const;
    // "P2PICEServers"; empty means "use the built-in servers".
    std::vector<std::string> iceServers() const { return strings("P2PICEServers"); }
    bool relayMeteringEnabled() const { return boolean("RelayMeteringEnabled"); }

private:
    const nlohmann::json* find(std::string_view key) const;

    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace slate
