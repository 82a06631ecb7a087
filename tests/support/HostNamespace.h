#pragma once
// A network namespace for a host, linked to ours by a veth pair: we are
// <subnet>.1, the host is <subnet>.2 (subnet such as "10.77.3"). Names carry
// the process id and the index, so parallel suites do not meet. Needs root;
// ok() says whether every step worked. Removed again on destruction.

#include <unistd.h>

#include <string>
#include <vector>

#include "support/ShellCommand.h"

namespace slate::test {

class HostNamespace {
public:
    // `label` names the namespace (slate-<label>-…) and, by its first two
    // letters, the two ends of the pair.
    HostNamespace(const std::string& label, const std::string& subnet, int index) {
        const std::string tag = std::to_string(::getpid() % 100000) + "-" + std::to_string(index);
        name_ = "slate-" + label + "-" + tag;
        ours_ = label.substr(0, 2) + "a" + tag;
        theirs_ = label.substr(0, 2) + "b" + tag;
        address_ = subnet + ".2";
        ok_ = run("ip netns add " + name_) &&
              run("ip link add " + ours_ + " type veth peer name " + theirs_ + " netns " + name_) &&
              run("ip addr add " + subnet + ".1/24 dev " + ours_) && run("ip link set " + ours_ + " up") &&
              run("ip -n " + name_ + " addr add " + address_ + "/24 dev " + theirs_) &&
              run("ip -n " + name_ + " link set " + theirs_ + " up") &&
              run("ip -n " + name_ + " link set lo up");
    }
    ~HostNamespace() {
        run("ip link del " + ours_);
        run("ip netns del " + name_);
    }
    HostNamespace(const HostNamespace&) = delete;
    HostNamespace& operator=(const HostNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& address() const { return address_; }
    const std::string& name() const { return name_; }
    // The command line that runs `args` inside the namespace.
    std::vector<std::string> inside(std::vector<std::string> args) const {
        std::vector<std::string> all = {"/usr/sbin/ip", "netns", "exec", name_};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

private:
    std::string name_, ours_, theirs_, address_;
    bool ok_ = false;
};

}  // namespace slate::test
