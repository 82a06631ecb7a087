// The installation profile as the usage guide reads it: the property list
// between the first "<plist" and the next "</plist>", and its
// "ExpirationDate". An expiry found must be a real date that words as one;
// a list that parses must hold what its elements say.

#include <cmath>
#include <string>

#include "platform/PropertyList.h"
#include "screen/SigningExpiry.h"
#include "support/FuzzInput.h"

using namespace slate;

namespace {

void walk(const PropertyListValue& value, int depth) {
    SLATE_FUZZ_CHECK(depth <= PropertyList::kMaxDepth + 1);
    using Type = PropertyListValue::Type;
    if (value.type == Type::date) SLATE_FUZZ_CHECK(std::isfinite(value.date));
    if (value.type != Type::dict && value.type != Type::array) SLATE_FUZZ_CHECK(value.children.empty());
    for (const auto& entry : value.children) {
        if (value.type == Type::array) SLATE_FUZZ_CHECK(entry.key.empty());
        walk(entry.value, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto list = PropertyList::parseXml(text)) walk(*list, 0);
    const auto expiry = SigningExpiry::expiration(text);
    if (!expiry) return 0;
    SLATE_FUZZ_CHECK(std::isfinite(*expiry));
    const std::string words = SigningExpiry::description(expiry, *expiry - 30, "GMT+08:00");
    SLATE_FUZZ_CHECK(words.starts_with("签名到期：") && words.ends_with("\n剩余：不足1分钟\n需要续期：请连接电脑助手。"));
    return 0;
}
