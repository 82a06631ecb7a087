#pragma once
// Checks of the host's window-transfer messages, shared by the receiver
// (which remembers whether the host allows window transfer) and the screen
// (which lists the host's windows). Stateless; header-only.
//
// "sideWindowCapability" {"v": 2, "allowed": Bool}: the host's permission
// is the "allowed" flag. A host that says "allowed": false has refused, and
// no window request may be sent for it.
// "sideWindowList" {"requestID", "direction", "listID", "items": [{"id",
// "app", "title"}]}: up to 60 movable windows.

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Unicode.h"
#include "platform/Uuid.h"

namespace slate {

struct WindowTransferPolicy {
    static constexpr int kCapabilityVersion = 2;
    static constexpr std::size_t kMaxItems = 60;
    static constexpr std::size_t kMaxAppUnits = 60;     // UTF-16 units
    static constexpr std::size_t kMaxTitleUnits = 160;  // UTF-16 units

    struct Item {
        std::string id;     // lower-case canonical UUID
        std::string app;    // may be empty
        std::string title;  // may be empty
        friend bool operator==(const Item&, const Item&) = default;
    };
    struct List {
        std::string listID;
        std::vector<Item> items;  // sorted by app, then title
    };

    // The value when it is a string holding a UUID in its lower-case
    // canonical spelling (36 characters, hyphenated), else none.
    static std::optional<std::string> uuid(const nlohmann::json* value) {
        if (!value || !value->is_string()) return std::nullopt;
        const auto& text = value->get_ref<const std::string&>();
        if (!uuid::isCanonicalLower(text)) return std::nullopt;
        return text;
    }

    // The host's permission: none unless "v" is a JSON integer (not a
    // Boolean, not a floating-point number) equal to 2 and "allowed" is a
    // Boolean; then the value of "allowed".
    static std::optional<bool> capability(const nlohmann::json& message) {
        if (!message.is_object()) return std::nullopt;
        const auto version = message.find("v");
        if (version == message.end() || !version->is_number_integer()) return std::nullopt;
        const bool isTwo = version->is_number_unsigned() ? version->get<std::uint64_t>() == kCapabilityVersion
                                                         : version->get<std::int64_t>() == kCapabilityVersion;
        if (!isTwo) return std::nullopt;
        const auto allowed = message.find("allowed");
        if (allowed == message.end() || !allowed->is_boolean()) return std::nullopt;
        return allowed->get<bool>();
    }

    // The host's window list for the requested direction ("in" or "out"),
    // or none when anything about it is wrong: then the whole list is refused.
    static std::optional<List> parse(const nlohmann::json& message, std::string_view direction) {
        if (!message.is_object() || (direction != "in" && direction != "out")) return std::nullopt;
        const auto given = message.find("direction");
        if (given == message.end() || !given->is_string() ||
            given->get_ref<const std::string&>() != direction) {
            return std::nullopt;
        }
        const auto listID = member(message, "listID");
        auto id = uuid(listID);
        if (!id) return std::nullopt;
        const auto items = message.find("items");
        if (items == message.end() || !items->is_array() || items->size() > kMaxItems) return std::nullopt;

        List list{*id, {}};
        std::set<std::string> seen;
        for (const auto& entry : *items) {
            if (!entry.is_object()) return std::nullopt;
            auto itemID = uuid(member(entry, "id"));
            if (!itemID || !seen.insert(*itemID).second) return std::nullopt;
            auto app = boundedString(member(entry, "app"), kMaxAppUnits);
            auto title = boundedString(member(entry, "title"), kMaxTitleUnits);
            if (!app || !title) return std::nullopt;
            list.items.push_back({std::move(*itemID), std::move(*app), std::move(*title)});
        }

        // Ordinal order of Unicode scalars after canonical composition: the
        // same for every locale, and equal spellings of one text sort together.
        // UTF-8 byte order is scalar order.
        struct Keyed {
            std::string app, title;
            Item item;
        };
        std::vector<Keyed> keyed;
        keyed.reserve(list.items.size());
        for (auto& item : list.items)
            keyed.push_back({composed(item.app), composed(item.title), std::move(item)});
        std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
            return a.app != b.app ? a.app < b.app : a.title < b.title;
        });
        list.items.clear();
        for (auto& entry : keyed) list.items.push_back(std::move(entry.item));
        return list;
    }

private:
    static const nlohmann::json* member(const nlohmann::json& object, const char* key) {
        const auto found = object.find(key);
        return found == object.end() ? nullptr : &*found;
    }

    static std::optional<std::string> boundedString(const nlohmann::json* value, std::size_t maxUnits) {
        if (!value || !value->is_string()) return std::nullopt;
        const auto& text = value->get_ref<const std::string&>();
        const auto units = unicode::utf16Length(text);
        if (!units || *units > maxUnits) return std::nullopt;
        return text;
    }

    static std::string composed(const std::string& text) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
        if (U_FAILURE(status)) return text;
        const icu::UnicodeString normalized = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
        if (U_FAILURE(status)) return text;
        std::string out;
        normalized.toUTF8String(out);
        return out;
    }
};

}  // namespace slate
