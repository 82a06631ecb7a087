#pragma once
// Which addresses of the agent's STUN servers become server entries. Each
// server keeps at most its first IPv4 and its first IPv6 address in the
// resolver's order; an address that an entry already has, or one that finds
// the agent's entry table full, adds nothing.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "p2p/ice/Address.h"

namespace slate::ice {

// Server entries and candidate-pair checks together; a remote side that
// floods candidates cannot make the agent grow without bound.
constexpr size_t kMaxAgentEntries = 296;

// The addresses of one server worth keeping, from the resolver's results in
// their order.
std::vector<Address> firstAddressPerFamily(const std::vector<Address>& results);

struct PlannedServerEntry {
    Address address;
    std::chrono::milliseconds firstDue;  // after resolution: 0 for the first, 50 ms for the second
};

// The entries one server adds, given the addresses entries already have and
// how many entries the agent holds in all.
std::vector<PlannedServerEntry> planServerEntries(const std::vector<Address>& kept,
                                                  const std::vector<Address>& existing, size_t entryCount);

}  // namespace slate::ice
