/*
 * Checks the parser for the host's window-transfer messages. capability() yields the allowed flag
 * for an integer v of 2 with a Boolean allowed, and no answer for the other shapes tried. uuid()
 * accepts only lower-case canonical UUID strings. parse() takes a whole window list or none of it,
 * checking limits, ids and direction before sorting the items by app and then title.
 */
#include <gtest/gtest.h>

#include "screenmodel/WindowTransferPolicy.h"

namespace slate {
namespace {

using Json = nlohmann::json;

// The receiver and the screen read the host's permission through this one
// rule: a refusal ("allowed": false) must never enable window transfer.
TEST(WindowTransferPolicy, CapabilityIsTheHostsAllowedFlag) {
    struct Case {
        const char* json;
        std::optional<bool> result;
    };
    const Case cases[] = {
        {R"({"type":"sideWindowCapability","v":2,"allowed":true})", true},
        {R"({"type":"sideWindowCapability","v":2,"allowed":false})", false},
        {R"({"v":2})", std::nullopt},                    // no flag: no answer
        {R"({"v":2,"allowed":1})", std::nullopt},        // not a Boolean
        {R"({"v":2.0,"allowed":true})", std::nullopt},   // floating point
        {R"({"v":true,"allowed":true})", std::nullopt},  // Boolean
        {R"({"v":"2","allowed":true})", std::nullopt},
        {R"({"v":1,"allowed":true})", std::nullopt},
        {R"({"v":3,"allowed":true})", std::nullopt},
        {R"({"allowed":true})", std::nullopt},
        {R"([2,true])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(WindowTransferPolicy::capability(Json::parse(c.json)), c.result);
    }
}

TEST(WindowTransferPolicy, UUIDMustBeLowerCaseCanonical) {
    const Json ok = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
    EXPECT_EQ(WindowTransferPolicy::uuid(&ok), ok.get<std::string>());
    for (const Json& bad :
         {Json("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0"), Json("0f1e2d3c4b5a49688776a5b4c3d2e1f0"),
          Json("{0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0}"), Json(12)}) {
        // Upper case, missing hyphens, braces and a number are each refused, as is a null pointer
        // below.
        EXPECT_FALSE(WindowTransferPolicy::uuid(&bad)) << bad;
    }
    EXPECT_FALSE(WindowTransferPolicy::uuid(nullptr));
}

// Builds a lower-case canonical UUID whose last group is n zero-padded to twelve digits, so id(7)
// ends in 000000000007. The 36 characters fit the 40-byte buffer.
std::string id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// A list message that answers request id(999) with list id(1000).
Json list(Json items, const char* direction = "in") {
    return {{"type", "sideWindowList"},
            {"requestID", id(999)},
            {"direction", direction},
            {"listID", id(1000)},
            {"items", std::move(items)}};
}

Json item(int n, std::string app, std::string title) {
    return {{"id", id(n)}, {"app", std::move(app)}, {"title", std::move(title)}};
}

TEST(WindowTransferPolicy, ParseAcceptsTheLimitsAndSorts) {
    Json items = Json::array();
    for (int i = 0; i < 60; ++i) items.push_back(item(i, "App", "w" + std::to_string(i)));
    items[0]["app"] = std::string(60, 'a');
    // The emoji is a surrogate pair, so 158 + 2 makes 160 UTF-16 units, the most a title may have.
    // Likewise, 60 items and a 60-unit app are the largest accepted.
    items[1]["title"] = std::string(158, 't') + "😀";  // 160 UTF-16 units
    const auto parsed = WindowTransferPolicy::parse(list(items), "in");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->listID, id(1000));
    EXPECT_EQ(parsed->items.size(), 60u);

    // An empty list is valid, here for the out direction.
    const auto empty = WindowTransferPolicy::parse(list(Json::array(), "out"), "out");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items.empty());

    // By app, then title, ordinal by scalar; equal keys keep the host's order.
    const auto sorted = WindowTransferPolicy::parse(
        list({item(1, "b", "z"), item(2, "a", "y"), item(3, "b", "a"), item(4, "a", "y"), item(5, "B", "q"),
              item(6, "é", "x"), item(7, "e\u0301", "w")}),
        "in");
    ASSERT_TRUE(sorted);
    std::vector<std::string> order;
    for (const auto& entry : sorted->items) order.push_back(entry.id);
    // "e" + combining acute composes to "é": both sort as one app, by title.
    EXPECT_EQ(order, (std::vector<std::string>{id(5), id(2), id(4), id(3), id(1), id(7), id(6)}));
}

TEST(WindowTransferPolicy, ParseRefusesTheWholeListForOneBadEntry) {
    Json tooMany = Json::array();
    for (int i = 0; i < 61; ++i) tooMany.push_back(item(i, "a", "t"));
    Json upper = item(1, "a", "t");
    upper["id"] = "00000000-0000-4000-8000-00000000000A";
    struct Case {
        const char* name;
        Json message;
        const char* direction;
    };
    // A title of 159 + 2 units is one past the limit. "up" fails even though it matches the
    // direction asked for.
    const Case cases[] = {
        {"61 items", list(tooMany), "in"},
        {"upper-case id", list(Json::array({upper})), "in"},
        {"duplicate id", list({item(1, "a", "t"), item(1, "b", "u")}), "in"},
        {"app of 61 units", list(Json::array({item(1, std::string(61, 'a'), "t")})), "in"},
        {"title of 161 units", list(Json::array({item(1, "a", std::string(159, 't') + "😀")})), "in"},
        {"app missing", list(Json::array({Json{{"id", id(1)}, {"title", "t"}}})), "in"},
        {"item not an object", list(Json::array({Json::array()})), "in"},
        {"other direction", list(Json::array({item(1, "a", "t")}), "out"), "in"},
        {"unknown direction", list(Json::array({item(1, "a", "t")}), "up"), "up"},
        {"bad list id",
         [] {
             Json m = list(Json::array());
             m["listID"] = "x";
             return m;
         }(),
         "in"},
        {"items not an array",
         [] {
             Json m = list(Json::array());
             m["items"] = Json::object();
             return m;
         }(),
         "in"},
    };
    // Any one of these faults makes parse return no list at all, so no good item is kept beside a
    // bad one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(WindowTransferPolicy::parse(c.message, c.direction));
    }
}

}  // namespace
}  // namespace slate
