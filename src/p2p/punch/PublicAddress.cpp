/*
 * Tests an address against a fixed table of excluded prefixes; the first prefix that matches makes
 * it non-public.
 */
#include "p2p/punch/PublicAddress.h"

#include <arpa/inet.h>

namespace slate::punch {

bool isPublicIPv4(std::uint32_t address) {
    struct Range {
        std::uint32_t base;
        int prefix;
    };
    static constexpr Range kExcluded[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
        {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0586300, 24}, {0xC0A80000, 16},
        {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 3},
    };
    const std::uint32_t host = ntohl(address);
    for (const auto& range : kExcluded) {
        // Prefix 8 shifts all ones left by 24, giving mask 0xFF000000; the table's bases are in
        // host order, hence the ntohl above.
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefix);
        if ((host & mask) == range.base) return false;
    }
    return true;
}

}  // namespace slate::punch
