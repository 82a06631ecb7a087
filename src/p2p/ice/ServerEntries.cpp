/*
 * Picks which resolved STUN server addresses become agent entries. firstAddressPerFamily trims one
 * server's resolver results to at most one address per family. planServerEntries then drops
 * duplicates and stops adding once the agent's entry limit is reached.
 */
#include "p2p/ice/ServerEntries.h"

#include <algorithm>

namespace slate::ice {

std::vector<Address> firstAddressPerFamily(const std::vector<Address>& results) {
    std::vector<Address> kept;
    bool haveV4 = false, haveV6 = false;
    for (const auto& a : results) {
        // `have` is chosen before validity is tested, so an invalid address never uses up its
        // family's slot and a later valid one of that family is still kept.
        bool& have = a.isIPv4() ? haveV4 : haveV6;
        if (!a.valid() || have) continue;
        have = true;
        kept.push_back(a);
    }
    return kept;
}

std::vector<PlannedServerEntry> planServerEntries(const std::vector<Address>& kept,
                                                  const std::vector<Address>& existing, size_t entryCount) {
    std::vector<PlannedServerEntry> out;
    for (size_t i = 0; i < kept.size(); ++i) {
        const Address& a = kept[i];
        bool known = std::find(existing.begin(), existing.end(), a) != existing.end() ||
                     std::any_of(out.begin(), out.end(), [&](const PlannedServerEntry& p) { return p.address == a; });
        // The limit counts entries already held plus those planned here; with entryCount 295 only
        // the first new address is added.
        if (known || entryCount + out.size() >= kMaxAgentEntries) continue;
        // The delay follows the index in `kept`, not in `out`: if the first address is already
        // known, the second still gets 50 ms.
        out.push_back({a, std::chrono::milliseconds(i == 0 ? 0 : 50)});
    }
    return out;
}

}  // namespace slate::ice
