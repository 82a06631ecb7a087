/*
 * Sends one Wake-on-LAN round for a known computer, using its saved wake record, and prints where
 * the packets went. The exit status is 2 for an unknown computer, 1 when there is no record or the
 * send fails, and 0 otherwise.
 */
#include "WakeCommand.h"

#include <memory>

#include "ComputersCommand.h"
#include "hosts/wake/HostWakeStore.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"

namespace slate::program {

int wakeComputer(const Paths& paths, const std::string& id, const HostWakeNetwork& network, std::FILE* out) {
    // The identifier is checked before the defaults file is opened, so an unknown computer gets
    // status 2 without touching the store.
    if (!knowsComputer(paths, id)) return 2;
    auto clock = Clock::system();
    const HostWakeStore store(std::make_shared<UserDefaults>(paths.userDefaultsFile(), clock),
                              HostWakeStore::kDefaultKey, clock);
    const auto record = store.load(id);
    if (!record) {
        std::fprintf(stderr,
                     "receiver: --wake: no wake record is saved for this computer (its host sends one "
                     "while connected; records older than 30 days are not used)\n");
        return 1;
    }
    // These targets are used only to describe the send in the output line. HostWakeSender::send
    // chooses its own targets from the record and the network.
    const auto targets = record->usableTargets(HostWakeRecord::wifiNetworks(network.interfaceName));
    const auto report = HostWakeSender::send(*record, network);
    if (!report) {
        std::fprintf(stderr, "receiver: --wake: %s\n", report.error().message.c_str());
        return 1;
    }
    std::string to;
    for (const auto& target : targets) {
        if (!to.empty()) to += ", ";
        to += target.mac + " at " + target.address;
        // With broadcast on, each target reads "MAC at address and broadcast"; targets are joined
        // with ", ".
        if (network.broadcast) to += " and " + target.broadcast;
    }
    std::fprintf(out, "wake: %d packets to %s on %s (%s)\n", report->packets, to.c_str(),
                 network.interfaceName.c_str(),
                 report->unicastOnly ? "unicast only" : "broadcast and unicast");
    std::fflush(out);
    return 0;
}

}  // namespace slate::program
