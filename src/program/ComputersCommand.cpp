#include "ComputersCommand.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "hosts/RemoteHostsContent.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "receiver/ConnectionStartupTrace.h"
#include "receiver/RelayCredentialFunctions.h"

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
    // The saved computers' relay invitations, which decide their readiness.
    auto relayCredentials = std::make_shared<RelayCredentials>(services.secrets, clock);
    services.remoteCredentials = relayCredentialFunctions(relayCredentials);
    services.relayCredentials = relayCredentials;
    // Nothing here is a connection: the secret store's reads are not traced.
    services.startupTraceSink = ConnectionStartupTraceSink::discarding();
    auto receiver = VideoReceiver::create(std::move(services));
    // What the list shows is worked out from the stores as at start-up.
    auto rebuilt = std::make_shared<std::promise<void>>();
    auto done = rebuilt->get_future();
    VideoReceiverCallbacks callbacks;
    callbacks.onRemoteHostsChanged = [rebuilt]() mutable {
        if (rebuilt) rebuilt->set_value();
        rebuilt.reset();
    };
    receiver->setCallbacks(std::move(callbacks));
    receiver->refreshComputersList();
    (void)done.wait_for(std::chrono::seconds(10));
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

// The list's answers that come from the receiver alone: a receiver that
// never ran has no cowork session, no connection and nothing locked.
RemoteHostsCallbacks listCallbacks(VideoReceiver& receiver) {
    RemoteHostsCallbacks cb;
    cb.profiles = [&receiver] { return receiver.unifiedComputerProfiles(); };
    cb.active = [&receiver] { return receiver.computerConnectionState(); };
    cb.keepsSelection = [&receiver](const std::string& id) {
        return receiver.actualConnectionRoute(id).has_value() || receiver.keepsConnectedComputer(id) ||
               receiver.computerConnectionState().id == id;
    };
    cb.actualRoute = [&receiver](const std::string& id) { return receiver.actualConnectionRoute(id); };
    cb.remoteReadiness = [&receiver](const std::string& id) { return receiver.computerReadiness(id); };
    return cb;
}

}  // namespace

int listComputers(const Paths& paths, std::FILE* out) {
    withStores(paths, [out](VideoReceiver& receiver) {
        const auto content = RemoteHostsContent::build(listCallbacks(receiver), std::nullopt, {});
        for (const auto& block : content.blocks) {
            if (block.kind != RemoteHostsBlock::Kind::row) continue;
            // The caption's two lines (system and status, then readiness)
            // on the one line of the row.
            std::string caption = block.caption;
            for (auto at = caption.find('\n'); at != std::string::npos; at = caption.find('\n', at))
                caption.replace(at, 1, " | ");
            std::fprintf(out, "%s\t%s\t%s\t%s\n", printable(block.id).c_str(),
                         receiver.isFreeLANComputer(block.id) ? "LAN" : "saved",
                         printable(block.name).c_str(), printable(caption).c_str());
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
