#pragma once
// Announces one DNS-SD service through the Avahi daemon. The announcer runs
// Avahi's client on a thread of its own and reports its state on the owner's
// queue. It keeps the announcement alive by itself: a name taken by someone
// else is replaced by Avahi's alternative ("name #2"), a restarted daemon gets
// the service registered again, and while no daemon (or no system bus) is
// reachable it reports `unavailable` and keeps trying.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Bytes.h"
#include "platform/DispatchQueue.h"

namespace slate::net {

// A service as a listener announces it. The TXT record is in DNS-SD wire
// form (see TxtRecord.h); an empty domain means the default one.
struct NetService {
    std::string name;
    std::string type;
    std::string domain;
    Bytes txtRecord;

    friend bool operator==(const NetService&, const NetService&) = default;
};

enum class AnnouncementState {
    idle,         // nothing to announce
    registering,  // handed to the daemon, not yet confirmed
    registered,   // the daemon announces it (under `registeredName`)
    unavailable,  // no daemon reachable; retried in the background
    failed,       // the daemon refused the service (bad type, bad TXT record...)
};

const char* announcementStateName(AnnouncementState state);

class ServiceAnnouncer {
public:
    // `handler` runs on `queue` with every state change and the name the
    // service is announced under. `queue` must outlive the announcer.
    using StateHandler = std::function<void(AnnouncementState, const std::string& registeredName)>;

    ServiceAnnouncer(DispatchQueue& queue, StateHandler handler);
    // Withdraws the service and joins the Avahi thread. Not from a handler of
    // this announcer's own thread (none are exposed), so from anywhere else.
    ~ServiceAnnouncer();
    ServiceAnnouncer(const ServiceAnnouncer&) = delete;
    ServiceAnnouncer& operator=(const ServiceAnnouncer&) = delete;

    // Announces `service` on `port`, replacing what was announced before. When
    // only the TXT record changed the running registration is updated in
    // place; a new name, type, domain or port registers afresh.
    void announce(const NetService& service, std::uint16_t port);
    // Stops announcing; the state becomes idle.
    void withdraw();

    AnnouncementState state() const;
    std::string registeredName() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace slate::net
