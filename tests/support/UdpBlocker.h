#pragma once
// Drops every UDP datagram sent in the test's network namespace for as long
// as it lives (or until lift()), with an nftables table of its own, so
// direct paths cannot open while relay connections (TCP) still work. Only
// inside the private namespaces of an isolated test program, as root.

#include "support/ShellCommand.h"

namespace slate::test {

class UdpBlocker {
public:
    UdpBlocker() {
        run("nft delete table inet slateupgrade");
        ok_ = run("nft add table inet slateupgrade") &&
              run("nft add chain inet slateupgrade out '{ type filter hook output priority 0; policy accept; "
                  "}'") &&
              run("nft add rule inet slateupgrade out meta l4proto udp drop");
    }
    ~UdpBlocker() { lift(); }
    UdpBlocker(const UdpBlocker&) = delete;
    UdpBlocker& operator=(const UdpBlocker&) = delete;

    bool ok() const { return ok_; }
    // Lets datagrams pass again.
    bool lift() {
        if (lifted_) return true;
        lifted_ = run("nft delete table inet slateupgrade");
        return lifted_;
    }

private:
    bool ok_ = false;
    bool lifted_ = false;
};

}  // namespace slate::test
