#include "p2p/ice/RegularNatStage.h"

#include <netinet/in.h>

#include "p2p/punch/PublicAddress.h"

namespace slate::ice {
namespace {

uint32_t ipv4Of(const Address& address) {
    return reinterpret_cast<const sockaddr_in*>(address.sockaddrPtr())->sin_addr.s_addr;
}

}  // namespace

bool isPublicIPv4(const Address& address) { return address.isIPv4() && punch::isPublicIPv4(ipv4Of(address)); }

void RegularNatStage::sample(const Address& mapped) {
    if (!enabled_) return;
    if (!isPublicIPv4(mapped) || mapped.port() == 0) {
        irregular_ = true;
        return;
    }
    const uint16_t port = mapped.port();
    if (count_ == 0) {
        firstAddress_ = ipv4Of(mapped);
        lowestPort_ = highestPort_ = port;
        count_ = 1;
        return;
    }
    // A second public address means the NAT spreads the socket over several
    // addresses; the range below still follows the port.
    if (ipv4Of(mapped) != firstAddress_) irregular_ = true;
    if (port < lowestPort_) lowestPort_ = port;
    if (port > highestPort_) highestPort_ = port;
    if (count_ < kMaxSamples) ++count_;
    if (highestPort_ - lowestPort_ > kMaxSpread) irregular_ = true;
}

PunchStage RegularNatStage::stageFor(bool qualifyingCheck, SteadyTime now, bool* started) {
    if (started) *started = false;
    if (!qualifyingCheck || !regular() || peerVerified_) return PunchStage::none;
    if (!stageStarted_) {
        stageStarted_ = true;
        stageStart_ = now;
        if (started) *started = true;
    }
    // A clock that went back, like the end of the window, ends the stage.
    if (now < stageStart_ || now - stageStart_ >= kLength) return PunchStage::none;
    return lowestPort_ == highestPort_ ? PunchStage::easy : PunchStage::hard;
}

}  // namespace slate::ice
