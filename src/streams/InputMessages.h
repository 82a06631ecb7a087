#pragma once
// The input messages the tablet sends to the host, with their exact members:
//
//   "touch"          "phase" (string), "x", "y" (numbers)
//   "legacyPointer"  "phase", "x", "y", "s" (integer sequence), and only when
//                    the event has them "button" (integer), "dx", "dy"
//   "legacyScroll"   "x", "y", "dx", "dy" (numbers; hosts with enhanced input)
//   "scroll"         "dx", "dy" (hosts without)
//   "legacyText"     "text": at most 4096 UTF-16 units, 128 while the host's
//                    sign-in screen is locked
//   "legacyKey"      "key" (a key name)
//
// Coordinates are normalised to the host picture (0..1); scroll distances
// are in pixels of the host picture. Text is split by user-perceived
// characters, so no character (an emoji of several code points, say) is
// ever cut across two messages.
//
// Typed text and keys can be a Windows password or PIN while the sign-in
// screen is locked: nothing here logs them, and describeControlForLog is the
// only form in which a control message may reach a log line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "screenmodel/NativePointerPolicy.h"

namespace slate::streams {

inline constexpr std::size_t kTextUnitsLimit = 4096;
inline constexpr std::size_t kLockedTextUnitsLimit = 128;

nlohmann::json touchMessage(std::string_view phase, double x, double y);
nlohmann::json pointerMessage(const NativePointerPolicy::Event& event, std::int64_t sequence);
// "legacyScroll" with the position for hosts with enhanced input, else "scroll".
nlohmann::json positionedScrollMessage(double x, double y, double dx, double dy, bool enhancedInput);
nlohmann::json textMessage(std::string_view text);
nlohmann::json keyMessage(std::string_view key);

std::size_t textUnitsLimit(bool secureLoginLocked);

// Splits text into chunks of at most `maxUnits` UTF-16 units, cutting only
// between user-perceived characters. A character longer than the limit on
// its own is left out; the rest is kept in order. Invalid UTF-8 gives none.
std::vector<std::string> chunkText(std::string_view text, std::size_t maxUnits);

// The messages of one text input, in order: the chunks as "legacyText",
// then "legacyKey" "return" when asked. Empty text gives nothing at all,
// even with appendReturn.
std::vector<nlohmann::json> textInputMessages(std::string_view text, bool appendReturn,
                                              bool secureLoginLocked);

// The eleven key names that may reach a locked sign-in screen.
bool isKeyAllowedWhileLocked(std::string_view key);

// What the queued step of a text or key input reads, at one moment.
struct TextInputState {
    bool supportsEnhancedInput = false;
    bool ticketCurrent = false;  // the secure-input epoch still equals the input's ticket
    bool isConnected = false;
    bool foreground = false;
    bool backgrounded = false;
    bool secureLoginLocked = false;
};

// Text input passes with enhanced input and a current ticket; input sent on
// the host's request (with an expected ticket) also needs a connected,
// visible, foreground receiver and an unlocked sign-in screen.
bool allowsTextInput(const TextInputState& state, bool expectedTicketGiven);
// As text, and while locked only the eleven keys pass.
bool allowsKeyInput(const TextInputState& state, bool expectedTicketGiven, std::string_view key);

// "legacyText (text)": the type and the member names, never a value. Safe
// for every message, including typed passwords.
std::string describeControlForLog(const nlohmann::json& message);

}  // namespace slate::streams
