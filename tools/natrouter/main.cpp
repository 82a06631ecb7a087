// A user-space UDP NAT for the NAT test bed: every new destination gets the
// next port of a sequence (new but nearby), and replies are let in only
// from the exact destination of their mapping. Test rig, not product code.
//
//   natrouter --inside 10.1.0.0/24 --tun natu --outside 11.0.0.2
//             [--first-port 30000] [--step 1] [--idle-seconds 120]
//
// The TUN device is expected to exist (`ip tuntap add`), with the inside
// hosts' UDP routed into it. Prints "ready <tun>" once attached, then one
// "mapping <inside> -> <destination> via <outside>" line per new mapping and
// an "expired …" line per removed one. Ends cleanly on SIGTERM or SIGINT.

#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "natrouter/NatRouter.h"
#include "platform/CommandLine.h"
#include "platform/ProgramUsage.h"

using namespace slate::natrouter;

namespace {

constexpr slate::OptionHelp kOptions[] = {
    {"--inside A.B.C.D/N", "the inside network whose hosts' UDP is routed into the TUN device", true},
    {"--tun NAME", "the existing TUN device the router reads and writes", true},
    {"--outside A.B.C.D", "the router's outside address, the source of every mapping", true},
    {"--first-port P", "the outside port of the first mapping (default 30000)"},
    {"--step S", "how far apart the ports of new mappings are (default 1)"},
    {"--idle-seconds T", "a mapping idle for T seconds is removed (default 120)"},
};

std::string usageText() {
    return slate::usageText(
        "natrouter", kOptions,
        "Prints \"ready NAME\" once attached, then one \"mapping INSIDE -> DESTINATION via\n"
        "OUTSIDE\" line per new mapping and an \"expired ...\" line per removed one.\n");
}

int usage() {
    std::fputs(usageText().c_str(), stderr);
    return 2;
}

bool number(const std::string& text, long low, long high, long& out) {
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        if (used != text.size() || value < low || value > high) return false;
        out = value;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    NatRouterOptions options;
    bool haveInside = false, haveOutside = false;
    slate::CommandLine args(argc, argv);
    while (args.next()) {
        const std::string name = args.name();
        if (slate::asksForHelp(name)) {
            std::fputs(usageText().c_str(), stdout);
            return 0;
        }
        auto value = args.value();
        if (!value) return usage();
        long n = 0;
        if (name == "--inside") {
            const auto slash = value->find('/');
            const auto address = parseAddress(value->substr(0, slash));
            if (!address || slash == std::string::npos || !number(value->substr(slash + 1), 0, 32, n))
                return usage();
            options.insideNetwork = *address;
            options.insidePrefix = static_cast<int>(n);
            haveInside = true;
        } else if (name == "--tun") {
            options.tunName = *value;
        } else if (name == "--outside") {
            const auto address = parseAddress(*value);
            if (!address) return usage();
            options.outsideAddress = *address;
            haveOutside = true;
        } else if (name == "--first-port") {
            if (!number(*value, 1, 65535, n)) return usage();
            options.firstPort = static_cast<std::uint16_t>(n);
        } else if (name == "--step") {
            if (!number(*value, 1, 1000, n)) return usage();
            options.step = static_cast<std::uint16_t>(n);
        } else if (name == "--idle-seconds") {
            if (!number(*value, 1, 86400, n)) return usage();
            options.idleSeconds = static_cast<int>(n);
        } else {
            return usage();
        }
    }
    if (!haveInside || !haveOutside) return usage();

    // One descriptor per mapping: take what the hard limit allows.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (::sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return 1;
    const int stopFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (stopFd < 0) {
        std::perror("natrouter: signalfd");
        return 1;
    }

    int status = 0;
    {
        NatRouter router(options);
        if (const std::string problem = router.open(); !problem.empty()) {
            std::fprintf(stderr, "natrouter: %s\n", problem.c_str());
            status = 1;
        } else {
            std::printf("ready %s\n", options.tunName.c_str());
            std::fflush(stdout);
            if (const std::string problem = router.run(stopFd); !problem.empty()) {
                std::fprintf(stderr, "natrouter: %s\n", problem.c_str());
                status = 1;
            }
            std::printf("stopped mappings=%zu dropped=%llu\n", router.mappingCount(),
                        static_cast<unsigned long long>(router.dropped()));
            std::fflush(stdout);
        }
    }
    ::close(stopFd);
    return status;
}
