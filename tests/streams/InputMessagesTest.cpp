/*
 * Checks the input messages sent to the host. Each builder must produce an exact compact JSON
 * text, and typed text is cut into chunks counted in UTF-16 units that never split a character.
 * Gate functions decide from a TextInputState whether text and keys may go out. The log form of
 * any message names its type and members but never their values.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Log.h"
#include "platform/Unicode.h"
#include "streams/ControlMessage.h"
#include "streams/InputMessages.h"

namespace slate::streams {
namespace {

using Json = nlohmann::json;
using Event = NativePointerPolicy::Event;

// Dereferences the encoder's result unchecked. The expected strings show the form: sorted keys, no
// spaces, and doubles keep a fraction, so 30 is written "30.0".
std::string wire(const Json& message) {
    return *encodeCompactJSON(message);
}

// The exact members of every input message, as the host reads them.
TEST(InputMessages, ExactMembers) {
    // One row per builder: the label shown on failure, the built message and the wire text it must
    // match byte for byte.
    struct Case {
        const char* name;
        Json message;
        const char* json;
    };
    const Case cases[] = {
        {"touch", touchMessage("began", 0.25, 0.5), R"({"phase":"began","type":"touch","x":0.25,"y":0.5})"},
        {"pointer move", pointerMessage(Event{"move", 0.5, 0.125, {}, {}, {}}, 7),
         R"({"phase":"move","s":7,"type":"legacyPointer","x":0.5,"y":0.125})"},
        {"pointer down", pointerMessage(Event{"down", 0.5, 0.5, 1, {}, {}}, 8),
         R"({"button":1,"phase":"down","s":8,"type":"legacyPointer","x":0.5,"y":0.5})"},
        {"pointer scroll", pointerMessage(Event{"scroll", 0.5, 0.5, {}, -3.5, 2.0}, 9),
         R"({"dx":-3.5,"dy":2.0,"phase":"scroll","s":9,"type":"legacyPointer","x":0.5,"y":0.5})"},
        {"legacyScroll", positionedScrollMessage(0.1, 0.2, 30, -12.5, true),
         R"({"dx":30.0,"dy":-12.5,"type":"legacyScroll","x":0.1,"y":0.2})"},
        {"scroll without enhanced input", positionedScrollMessage(0.1, 0.2, 30, -12.5, false),
         R"({"dx":30.0,"dy":-12.5,"type":"scroll"})"},
        {"legacyText", textMessage("héllo"), R"({"text":"héllo","type":"legacyText"})"},
        {"legacyKey", keyMessage("backspace"), R"({"key":"backspace","type":"legacyKey"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wire(c.message), c.json);
    }
    // "s" and "button" are integers on the wire, never "7.0".
    EXPECT_TRUE(pointerMessage(Event{"down", 0, 0, 2, {}, {}}, 7)["s"].is_number_integer());
}

// Measures chunks in UTF-16 units, the unit the limits count; the dereference assumes each chunk
// is valid UTF-8.
std::vector<std::size_t> sizes(const std::vector<std::string>& chunks) {
    std::vector<std::size_t> out;
    for (const auto& chunk : chunks) out.push_back(*unicode::utf16Length(chunk));
    return out;
}

TEST(InputMessages, TextChunksByUTF16Units) {
    // 4097 ASCII units give 4096 and 1, so the general limit is 4096 units; 300 under the locked
    // limit give 128, 128 and 44, so that limit is 128.
    EXPECT_EQ(sizes(chunkText(std::string(4097, 'a'), kTextUnitsLimit)), (std::vector<std::size_t>{4096, 1}));
    EXPECT_EQ(sizes(chunkText(std::string(300, 'a'), kLockedTextUnitsLimit)),
              (std::vector<std::size_t>{128, 128, 44}));
    // Text exactly at the limit stays one chunk, and empty or non-UTF-8 text gives no chunks at
    // all rather than an empty one.
    EXPECT_EQ(sizes(chunkText(std::string(4096, 'a'), kTextUnitsLimit)), (std::vector<std::size_t>{4096}));
    EXPECT_TRUE(chunkText("", kTextUnitsLimit).empty());
    EXPECT_TRUE(chunkText("\xff\xfe", kTextUnitsLimit).empty());  // not UTF-8
}

// A family emoji is one character of seven code points (11 UTF-16 units):
// it always travels whole.
TEST(InputMessages, EmojiAreNeverSplit) {
    const std::string family = "👨‍👩‍👧‍👦";
    ASSERT_EQ(*unicode::utf16Length(family), 11u);
    // Leads of 0 to 11 slide the first family across the 16-unit boundary: at lead 5 it ends
    // exactly at unit 16, at lead 6 it moves whole to the next chunk. Two families take 22 units,
    // so no chunk holds both.
    for (std::size_t lead = 0; lead < 12; ++lead) {
        SCOPED_TRACE(lead);
        const std::string text = std::string(lead, 'x') + family + family + "y";
        const auto chunks = chunkText(text, 16);
        std::string joined;
        for (const auto& chunk : chunks) {
            EXPECT_LE(*unicode::utf16Length(chunk), 16u);
            // Every chunk is whole characters: it holds no broken family.
            const auto at = chunk.find("👨");
            if (at != std::string::npos) {
                EXPECT_EQ(chunk.substr(at, family.size()), family);
            }
            joined += chunk;
        }
        // Every character fits the limit here, so the joined chunks must equal the text with
        // nothing dropped or reordered.
        EXPECT_EQ(joined, text);
    }
}

TEST(InputMessages, CharacterLongerThanTheLimitIsSkipped) {
    const std::string family = "👨‍👩‍👧‍👦";  // 11 units
    // A character longer than the limit is dropped and the text around it closes up: "ab" and "cd"
    // share one 4-unit chunk, while with "abc" and "de" the chunk fills to four and "e" starts the
    // next.
    EXPECT_EQ(chunkText("ab" + family + "cd", 4), (std::vector<std::string>{"abcd"}));
    EXPECT_EQ(chunkText("abc" + family + "de", 4), (std::vector<std::string>{"abcd", "e"}));
    EXPECT_TRUE(chunkText(family, 10).empty());
}

// The second flag appends a "return" key after the text and the third chunks with the locked
// limit; empty text sends nothing, not even the key.
TEST(InputMessages, TextInputMessages) {
    EXPECT_TRUE(textInputMessages("", true, false).empty());
    const auto withReturn = textInputMessages("hi", true, false);
    ASSERT_EQ(withReturn.size(), 2u);
    EXPECT_EQ(withReturn[0], textMessage("hi"));
    EXPECT_EQ(withReturn[1], keyMessage("return"));
    const auto locked = textInputMessages(std::string(300, 'p'), false, true);
    ASSERT_EQ(locked.size(), 3u);
    // 44 is what remains of 300 after two 128-unit chunks.
    EXPECT_EQ(locked[2]["text"].get<std::string>().size(), 44u);
}

TEST(InputMessages, LockedKeysAndTextGate) {
    for (const char* key :
         {"left", "right", "up", "down", "home", "end", "tab", "return", "backspace", "delete", "escape"}) {
        EXPECT_TRUE(isKeyAllowedWhileLocked(key)) << key;
    }
    // The name match is exact and case-sensitive, so "Return" and the empty name fail like letters
    // and commands.
    for (const char* key : {"a", "selectAll", "copy", "paste", "Return", ""}) {
        EXPECT_FALSE(isKeyAllowedWhileLocked(key)) << key;
    }

    TextInputState open{true, true, true, true, false, false};
    EXPECT_TRUE(allowsTextInput(open, false));
    EXPECT_TRUE(allowsTextInput(open, true));
    struct Case {
        const char* name;
        void (*change)(TextInputState&);
        bool plain;     // no expected ticket
        bool expected;  // with an expected ticket
    };
    // Missing enhanced input or a stale ticket blocks both forms; being disconnected, hidden,
    // backgrounded or locked blocks text only when a ticket is expected.
    const Case cases[] = {
        {"no enhanced input", [](TextInputState& s) { s.supportsEnhancedInput = false; }, false, false},
        {"stale ticket", [](TextInputState& s) { s.ticketCurrent = false; }, false, false},
        {"disconnected", [](TextInputState& s) { s.isConnected = false; }, true, false},
        {"hidden", [](TextInputState& s) { s.foreground = false; }, true, false},
        {"background", [](TextInputState& s) { s.backgrounded = true; }, true, false},
        {"locked", [](TextInputState& s) { s.secureLoginLocked = true; }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextInputState state = open;
        c.change(state);
        EXPECT_EQ(allowsTextInput(state, false), c.plain);
        EXPECT_EQ(allowsTextInput(state, true), c.expected);
    }

    // Locking filters keys even with no ticket expected: only names on the locked list pass, while
    // the unlocked state lets "a" through.
    TextInputState locked = open;
    locked.secureLoginLocked = true;
    EXPECT_TRUE(allowsKeyInput(locked, false, "backspace"));
    EXPECT_FALSE(allowsKeyInput(locked, false, "a"));
    EXPECT_TRUE(allowsKeyInput(open, false, "a"));
}

// Typed text can be a Windows password: its log form holds no value.
TEST(InputMessages, LogFormCarriesNoTypedText) {
    const std::string secret = "Hunter2-PIN-4711";
    log::CaptureSink capture(false);
    // The 16-byte secret fits one locked chunk and a return key follows; no "return" in the log
    // shows key names are hidden too.
    for (const auto& message : textInputMessages(secret, true, true)) {
        log::info("Input", "sent %s", describeControlForLog(message).c_str());
    }
    log::info("Input", "sent %s", describeControlForLog(keyMessage(secret)).c_str());
    EXPECT_TRUE(capture.contains("legacyText (text)"));
    EXPECT_TRUE(capture.contains("legacyKey (key)"));
    EXPECT_FALSE(capture.contains("Hunter2"));
    EXPECT_FALSE(capture.contains("return"));

    // The log form is the type, then the sorted member names except type; an unknown type is
    // replaced by its byte length, and a non-object gets a fixed text.
    EXPECT_EQ(describeControlForLog(touchMessage("began", 0.5, 0.5)), "touch (phase, x, y)");
    EXPECT_EQ(describeControlForLog(Json{{"type", secret}}), "(type of 16 bytes) ()");
    EXPECT_EQ(describeControlForLog(Json::array()), "(not an object)");
}

}  // namespace
}  // namespace slate::streams
