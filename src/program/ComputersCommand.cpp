#include "ComputersCommand.h"

#include <functional>
#include <memory>

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "receiver/ConnectionStartupTrace.h"

namespace slate::program {
namespace {

// A receiver over the data folder's stores that is never started: it only
// answers the computers list's queries, then goes.
void withStores(const Paths& paths, const std::function<void(VideoReceiver&)>& use) {
    auto clock = Clock::system();
    auto screenQueue = std::make_shared<ThreadQueue>("computers", clock);
    VideoReceiverServices services;
    services.mainQueue = screenQueue;
    services.clock = clock;
    services.defaults = std::make_shared<UserDefaults>(paths.userDefaultsFile(), clock);
    services.secrets = std::make_shared<SecretStore>(paths.secrets());
    services.documents = paths.documents();
    // Nothing here is a connection: the secret store's reads are not traced.
    services.startupTraceSink = ConnectionStartupTraceSink::discarding();
    auto receiver = VideoReceiver::create(std::move(services));
    use(*receiver);
    receiver->shutdown();
    screenQueue->stop();
}

// Names and captions come from pairing codes and settings files: control
// characters are shown escaped, so a name can neither break the one-line
// format nor drive the terminal.
std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            out += '\\';
            out += 'x';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

int listComputers(const Paths& paths, std::FILE* out) {
    withStores(paths, [out](VideoReceiver& receiver) {
        for (const auto& row : receiver.unifiedComputerProfiles()) {
            const bool lan = receiver.isFreeLANComputer(row.id);
            const auto readiness = receiver.computerReadiness(row.id);
            std::fprintf(out, "%s\t%s\t%s\t%s\n", printable(row.id).c_str(), lan ? "LAN" : "saved",
                         printable(row.name).c_str(),
                         readiness.caption ? printable(*readiness.caption).c_str() : "-");
        }
    });
    std::fflush(out);
    return 0;
}

bool knowsComputer(const Paths& paths, const std::string& id) {
    bool known = false;
    withStores(paths, [&](VideoReceiver& receiver) {
        known = receiver.isFreeLANComputer(id) || receiver.isSavedRemoteHost(id);
    });
    if (!known) {
        std::fprintf(stderr,
                     "receiver: --select: no LAN pairing or saved computer is named \"%s\" "
                     "(see --list-computers)\n",
                     printable(id).c_str());
    }
    return known;
}

bool selectComputer(VideoReceiver& receiver, const std::string& id) {
    Status<ComputerSelectionError> selected = fail(LANPairingError::invalid);
    if (receiver.isFreeLANComputer(id)) {
        selected = receiver.selectFreeLAN(id);
    } else if (receiver.isSavedRemoteHost(id)) {
        selected = receiver.connectRemoteHost(id);
    }
    if (!selected) {
        std::fprintf(stderr, "receiver: cannot select computer \"%s\" (%s)\n", printable(id).c_str(),
                     describe(selected.error()));
        return false;
    }
    return true;
}

}  // namespace slate::program
