// The stack's own calls.

#include "p2p/RtcInterface.h"

namespace slate {

std::shared_ptr<RtcInterface> RtcInterface::real() {
    static const std::shared_ptr<RtcInterface> stack = std::make_shared<RtcInterface>();
    return stack;
}

}  // namespace slate
