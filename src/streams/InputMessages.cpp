/*
 * Builds the JSON bodies of the tablet's input messages and decides whether text and key input may
 * be sent. Text goes through chunkText, which walks grapheme boundaries and packs whole characters
 * into chunks under a UTF-16 unit limit. textInputMessages turns each chunk into a "legacyText"
 * message, wipes the chunk, and may add a "return" key. The allow checks read one TextInputState
 * snapshot, and key input adds the locked-screen key list on top of the text check.
 * describeControlForLog reduces a message to its type and member names.
 */
#include "streams/InputMessages.h"

#include <algorithm>
#include <array>

#include "platform/Crypto.h"
#include "platform/Unicode.h"

namespace slate::streams {
namespace {

using Json = nlohmann::json;

// The only key names isKeyAllowedWhileLocked accepts; the declared size of 11 equals the number of
// listed names.
constexpr std::array<std::string_view, 11> kLockedKeys = {
    "left", "right", "up", "down", "home", "end", "tab", "return", "backspace", "delete", "escape"};

}  // namespace

Json touchMessage(std::string_view phase, double x, double y) {
    return Json{{"type", "touch"}, {"phase", phase}, {"x", x}, {"y", y}};
}

// The sequence goes into "s", and button, dx and dy appear only when the event holds them, so the
// host can tell an absent value from zero.
Json pointerMessage(const NativePointerPolicy::Event& event, std::int64_t sequence) {
    Json message = {
        {"type", "legacyPointer"}, {"phase", event.phase}, {"x", event.x}, {"y", event.y}, {"s", sequence}};
    if (event.button) message["button"] = *event.button;
    if (event.dx) message["dx"] = *event.dx;
    if (event.dy) message["dy"] = *event.dy;
    return message;
}

// The plain "scroll" form carries no position, so x and y are dropped for hosts without enhanced
// input.
Json positionedScrollMessage(double x, double y, double dx, double dy, bool enhancedInput) {
    if (enhancedInput) return Json{{"type", "legacyScroll"}, {"x", x}, {"y", y}, {"dx", dx}, {"dy", dy}};
    return Json{{"type", "scroll"}, {"dx", dx}, {"dy", dy}};
}

Json textMessage(std::string_view text) {
    return Json{{"type", "legacyText"}, {"text", text}};
}

Json keyMessage(std::string_view key) {
    return Json{{"type", "legacyKey"}, {"key", key}};
}

std::size_t textUnitsLimit(bool secureLoginLocked) {
    return secureLoginLocked ? kLockedTextUnitsLimit : kTextUnitsLimit;
}

// Example with a limit of 4 and characters of 2, 2 and 1 units: the first two fill a chunk to 4,
// the third would make 5, so that chunk is pushed and a new one starts with 1, giving two chunks.
std::vector<std::string> chunkText(std::string_view text, std::size_t maxUnits) {
    std::vector<std::string> chunks;
    const auto boundaries = unicode::graphemeBoundaries(text);
    std::string chunk;
    std::size_t chunkUnits = 0;
    for (std::size_t i = 1; i < boundaries.size(); ++i) {
        const auto character = text.substr(boundaries[i - 1], boundaries[i] - boundaries[i - 1]);
        // A length that cannot be measured becomes maxUnits + 1, so the next test skips that
        // character.
        const std::size_t units = unicode::utf16Length(character).value_or(maxUnits + 1);
        if (units > maxUnits) continue;  // can never fit a message
        // Since units is at most maxUnits here, this never fires on an empty chunk, so no empty
        // chunk is pushed.
        if (chunkUnits + units > maxUnits) {
            chunks.push_back(std::move(chunk));
            chunk.clear();
            chunkUnits = 0;
        }
        chunk += character;
        chunkUnits += units;
    }
    // This stays empty when every character was skipped, so no empty text message is built.
    if (!chunk.empty()) chunks.push_back(std::move(chunk));
    return chunks;
}

std::vector<Json> textInputMessages(std::string_view text, bool appendReturn, bool secureLoginLocked) {
    std::vector<Json> messages;
    // Returning here means appendReturn is ignored for empty text.
    if (text.empty()) return messages;
    // The pieces may be a sign-in password: zeroed once copied.
    auto chunks = chunkText(text, textUnitsLimit(secureLoginLocked));
    for (auto& chunk : chunks) {
        messages.push_back(textMessage(chunk));
        // textMessage has already copied the chunk into the JSON string, so only this intermediate
        // copy is zeroed; the returned messages still hold the text.
        crypto::wipe(chunk);
    }
    if (appendReturn) messages.push_back(keyMessage("return"));
    return messages;
}

bool isKeyAllowedWhileLocked(std::string_view key) {
    return std::find(kLockedKeys.begin(), kLockedKeys.end(), key) != kLockedKeys.end();
}

bool allowsTextInput(const TextInputState& state, bool expectedTicketGiven) {
    if (!state.supportsEnhancedInput || !state.ticketCurrent) return false;
    if (expectedTicketGiven &&
        (!state.isConnected || !state.foreground || state.backgrounded || state.secureLoginLocked)) {
        return false;
    }
    return true;
}

bool allowsKeyInput(const TextInputState& state, bool expectedTicketGiven, std::string_view key) {
    if (!allowsTextInput(state, expectedTicketGiven)) return false;
    // With an expected ticket a locked screen already fails above, so the key list only matters
    // for input without one. While locked, "return" passes and "a" does not.
    return !state.secureLoginLocked || isKeyAllowedWhileLocked(key);
}

// Values are never copied into the result. A non-string or missing type shows as "(no type)". A
// type longer than 40 bytes or containing anything but ASCII letters and digits is replaced by its
// length.
std::string describeControlForLog(const Json& message) {
    if (!message.is_object()) return "(not an object)";
    std::string type = "(no type)";
    const auto found = message.find("type");
    if (found != message.end() && found->is_string()) {
        // A type is one of a few fixed names; anything else is shown by length only.
        const auto& text = found->get_ref<const std::string&>();
        const bool plain =
            text.size() <= 40 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            });
        type = plain ? text : "(type of " + std::to_string(text.size()) + " bytes)";
    }
    std::string out = type + " (";
    bool first = true;
    // Names follow the object's iteration order, which for the default nlohmann::json map is
    // sorted by key.
    for (const auto& [key, value] : message.items()) {
        if (key == "type") continue;
        if (!first) out += ", ";
        first = false;
        out += key;
    }
    return out + ")";
}

}  // namespace slate::streams
