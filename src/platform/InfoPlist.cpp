/*
 * Reads the program's switches from a JSON object file of at most 1 MiB and answers typed lookups
 * by key. load() turns every failure into a default-constructed InfoPlist holding an empty object:
 * it logs a warning for a file that cannot be read (unless the file is simply missing) and an
 * error for content that does not parse or is not an object. All accessors go through find() and
 * return their fallback or an empty value when the key is absent or holds the wrong JSON type.
 */
#include "platform/InfoPlist.h"

#include "platform/AtomicFile.h"
#include "platform/BoundedJson.h"
#include "platform/Log.h"

namespace slate {

namespace {
constexpr const char* kLogInfoPlist = "InfoPlist";
// The read limit handed to file::readWhole: 1 << 20 = 1048576 bytes.
constexpr std::size_t kMaxFileBytes = 1 << 20;
}  // namespace

InfoPlist::InfoPlist(nlohmann::json values) {
    // Arrays, numbers and null are dropped, leaving values_ as the empty object, so find() always
    // searches an object.
    if (values.is_object()) values_ = std::move(values);
}

InfoPlist InfoPlist::load(const std::filesystem::path& file) {
    auto bytes = file::readWhole(file, kMaxFileBytes);
    if (!bytes) {
        // A missing file is the normal "no switches" case and stays silent; any other read error
        // is worth a warning.
        if (bytes.error() != std::errc::no_such_file_or_directory) {
            log::warning(kLogInfoPlist, "cannot read %s (%s); using defaults", file.c_str(),
                         bytes.error().message().c_str());
        }
        return InfoPlist();
    }
    auto parsed = parseBoundedJson(*bytes);
    if (!parsed || !parsed->is_object()) {
        // The file is only read, never written, so it stays as it is for
        // whoever packaged it to correct.
        log::error(kLogInfoPlist, "%s is refused (%s); using defaults", file.c_str(),
                   parsed ? "not a JSON object" : describe(parsed.error()));
        return InfoPlist();
    }
    return InfoPlist(std::move(*parsed));
}

const nlohmann::json* InfoPlist::find(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &*it;
}

std::int64_t InfoPlist::integer(std::string_view key, std::int64_t fallback) const {
    const auto* value = find(key);
    if (!value) return fallback;
    // Floats and booleans fail is_number_integer and fall through to the fallback; only
    // signed-stored integers return here, and unsigned-stored ones go to the range check below.
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        auto n = value->get<std::uint64_t>();
        // For example, 18446744073709551615 exceeds INT64_MAX and gives the fallback rather than
        // wrapping to a negative number.
        if (n <= std::uint64_t(INT64_MAX)) return std::int64_t(n);
    }
    return fallback;
}

bool InfoPlist::boolean(std::string_view key) const {
    const auto* value = find(key);
    return value && value->is_boolean() && value->get<bool>();
}

std::optional<std::string> InfoPlist::string(std::string_view key) const {
    const auto* value = find(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::vector<std::string> InfoPlist::strings(std::string_view key) const {
    const auto* value = find(key);
    if (!value || !value->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& item : *value) {
        // One non-string item empties the whole answer: ["a", 1] reads the same as a missing key.
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::optional<std::vector<std::string>> InfoPlist::stringList(std::string_view key) const {
    const auto* value = find(key);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *value) {
        // Same check as strings(), but failure is none, so a caller can tell [] from an absent or
        // mixed array.
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::uint16_t InfoPlist::signalingPort() const {
    std::int64_t port = integer("P2PSignalingPort", kDefaultSignalingPort);
    // Passing the default as the fallback covers a missing key too; 0, -1 or 70000 also give 9444.
    return port >= 1 && port <= 65535 ? std::uint16_t(port) : std::uint16_t(kDefaultSignalingPort);
}

}  // namespace slate
