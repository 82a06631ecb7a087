#include "platform/net/ServiceAnnouncer.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include "platform/Log.h"

#include <mutex>
#include <optional>

namespace slate::net {

namespace {

// How long to wait before trying again to reach the system bus when even
// that was not reachable (the daemon's own comings and goings are followed by
// the client library without polling).
constexpr unsigned kReconnectDelayMs = 5000;

}  // namespace

const char* announcementStateName(AnnouncementState state) {
    switch (state) {
        case AnnouncementState::idle:
            return "idle";
        case AnnouncementState::registering:
            return "registering";
        case AnnouncementState::registered:
            return "registered";
        case AnnouncementState::unavailable:
            return "unavailable";
        case AnnouncementState::failed:
            return "failed";
    }
    return "idle";
}

// Everything below the "poll lock" line is touched only on the Avahi thread
// or under avahi_threaded_poll_lock(); the reported state has its own mutex
// so readers never wait for the daemon.
struct ServiceAnnouncer::Core : std::enable_shared_from_this<Core> {
    explicit Core(DispatchQueue& q) : queue(q) {}

    DispatchQueue& queue;

    mutable std::mutex reportMutex;
    StateHandler handler;
    AnnouncementState state = AnnouncementState::idle;
    std::string name;

    AvahiThreadedPoll* poll = nullptr;
    bool pollRunning = false;

    // --- poll lock ---
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;  // freed together with `client`
    AvahiTimeout* reconnectTimer = nullptr;
    std::optional<NetService> wanted;
    std::uint16_t wantedPort = 0;
    std::string currentName;  // wanted->name, or its alternative after a collision
    // What the group holds right now, when it holds the service.
    std::optional<NetService> added;
    std::uint16_t addedPort = 0;

    void report(AnnouncementState next, const std::string& registeredName) {
        {
            std::lock_guard lock(reportMutex);
            if (state == next && name == registeredName) return;
            if (next == AnnouncementState::unavailable && state != AnnouncementState::unavailable) {
                log::warning("ServiceAnnouncer",
                             "announcement of \"%s\" unavailable: no Avahi daemon reachable; "
                             "it is made once one appears",
                             registeredName.c_str());
            }
            state = next;
            name = registeredName;
        }
        queue.async([weak = weak_from_this(), next, registeredName] {
            auto self = weak.lock();
            if (!self) return;
            StateHandler deliver;
            {
                std::lock_guard lock(self->reportMutex);
                deliver = self->handler;
            }
            if (deliver) deliver(next, registeredName);
        });
    }

    void fail(const char* what, int error) {
        log::error("ServiceAnnouncer", "%s \"%s\" failed: %s", what, currentName.c_str(),
                   avahi_strerror(error));
        report(AnnouncementState::failed, currentName);
    }

    // Creates the client. With AVAHI_CLIENT_NO_FAIL it waits by itself for a
    // daemon to appear on the bus; only an unreachable bus makes it fail here,
    // and then a timer tries again.
    void connect() {
        int error = 0;
        AvahiClient* created = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                                &Core::onClientState, this, &error);
        if (created) {
            client = created;
            return;
        }
        client = nullptr;
        if (wanted) report(AnnouncementState::unavailable, currentName);
        const AvahiPoll* api = avahi_threaded_poll_get(poll);
        timeval when;
        avahi_elapse_time(&when, kReconnectDelayMs, 0);
        if (reconnectTimer) {
            api->timeout_update(reconnectTimer, &when);
        } else {
            reconnectTimer = api->timeout_new(api, &when, &Core::onReconnectTimer, this);
        }
    }

    static void onReconnectTimer(AvahiTimeout* timer, void* context) {
        auto* self = static_cast<Core*>(context);
        avahi_threaded_poll_get(self->poll)->timeout_update(timer, nullptr);
        if (!self->client) self->connect();
    }

    static void onClientState(AvahiClient* client, AvahiClientState clientState, void* context) {
        auto* self = static_cast<Core*>(context);
        // The first call can come from inside avahi_client_new(), before it
        // returned the client.
        self->client = client;
        switch (clientState) {
            case AVAHI_CLIENT_S_RUNNING:
                self->registerService();
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The daemon is renaming its host; records are withdrawn and
                // registered again once it runs.
                self->resetGroup();
                if (self->wanted) self->report(AnnouncementState::registering, self->currentName);
                break;
            case AVAHI_CLIENT_CONNECTING:
                if (self->wanted) self->report(AnnouncementState::unavailable, self->currentName);
                break;
            case AVAHI_CLIENT_FAILURE: {
                // The daemon went away (or the bus did). The client is dead;
                // a new one waits for the daemon to come back.
                self->group = nullptr;
                self->added.reset();
                avahi_client_free(client);
                self->client = nullptr;
                if (self->wanted) self->report(AnnouncementState::unavailable, self->currentName);
                self->connect();
                break;
            }
        }
    }

    static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState groupState, void* context) {
        auto* self = static_cast<Core*>(context);
        if (self->group && group != self->group) return;
        switch (groupState) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                self->report(AnnouncementState::registered, self->currentName);
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another machine on the link announces this name.
                self->rename();
                self->registerService();
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->fail("announcing", avahi_client_errno(avahi_entry_group_get_client(group)));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    void resetGroup() {
        if (group) avahi_entry_group_reset(group);
        added.reset();
    }

    void rename() {
        char* alternative = avahi_alternative_service_name(currentName.c_str());
        log::info("ServiceAnnouncer", "name \"%s\" is taken, announcing as \"%s\"", currentName.c_str(),
                  alternative);
        currentName = alternative;
        avahi_free(alternative);
        resetGroup();
    }

    bool clientRunning() const { return client && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING; }

    static AvahiStringList* txtList(const Bytes& record, int& error) {
        AvahiStringList* list = nullptr;
        error = avahi_string_list_parse(record.data(), record.size(), &list);
        return list;
    }

    void registerService() {
        if (!wanted || added) return;
        if (!clientRunning()) {
            report(AnnouncementState::unavailable, currentName);
            return;
        }
        if (!group) {
            group = avahi_entry_group_new(client, &Core::onGroupState, this);
            if (!group) return fail("creating the announcement for", avahi_client_errno(client));
        }
        // A name already registered by another client of this daemon is
        // reported here rather than through the group; keep renaming until
        // one is free.
        for (;;) {
            int error = 0;
            AvahiStringList* txt = txtList(wanted->txtRecord, error);
            if (error < 0) return fail("reading the TXT record of", error);
            error = avahi_entry_group_add_service_strlst(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), currentName.c_str(),
                wanted->type.c_str(), wanted->domain.empty() ? nullptr : wanted->domain.c_str(), nullptr,
                wantedPort, txt);
            avahi_string_list_free(txt);
            if (error == AVAHI_ERR_COLLISION) {
                rename();
                continue;
            }
            if (error < 0) return fail("announcing", error);
            break;
        }
        if (const int error = avahi_entry_group_commit(group); error < 0) {
            return fail("announcing", error);
        }
        added = wanted;
        addedPort = wantedPort;
        report(AnnouncementState::registering, currentName);
    }

    // Only the TXT record differs from what the group holds: change it in
    // place so browsers see an update instead of a service going and coming.
    bool updateTxt() {
        int error = 0;
        AvahiStringList* txt = txtList(wanted->txtRecord, error);
        if (error < 0) {
            fail("reading the TXT record of", error);
            return true;
        }
        error = avahi_entry_group_update_service_txt_strlst(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), currentName.c_str(),
            wanted->type.c_str(), wanted->domain.empty() ? nullptr : wanted->domain.c_str(), txt);
        avahi_string_list_free(txt);
        if (error < 0) return false;
        added = wanted;
        return true;
    }

    void announce(const NetService& service, std::uint16_t port) {
        const bool sameRegistration = added && group && addedPort == port && added->name == service.name &&
                                      added->type == service.type && added->domain == service.domain;
        if (!wanted || wanted->name != service.name) currentName = service.name;
        wanted = service;
        wantedPort = port;
        if (sameRegistration) {
            if (added->txtRecord == service.txtRecord || updateTxt()) return;
        }
        resetGroup();
        registerService();
    }

    void withdraw() {
        wanted.reset();
        resetGroup();
        report(AnnouncementState::idle, std::string());
    }
};

ServiceAnnouncer::ServiceAnnouncer(DispatchQueue& queue, StateHandler handler)
    : core_(std::make_shared<Core>(queue)) {
    core_->handler = std::move(handler);
    core_->poll = avahi_threaded_poll_new();
    if (!core_->poll) return;
    core_->connect();
    core_->pollRunning = avahi_threaded_poll_start(core_->poll) == 0;
}

ServiceAnnouncer::~ServiceAnnouncer() {
    {
        std::lock_guard lock(core_->reportMutex);
        core_->handler = nullptr;
    }
    if (!core_->poll) return;
    if (core_->pollRunning) avahi_threaded_poll_stop(core_->poll);
    // The Avahi thread has ended; nothing else touches the client now.
    if (core_->reconnectTimer) avahi_threaded_poll_get(core_->poll)->timeout_free(core_->reconnectTimer);
    if (core_->client) avahi_client_free(core_->client);  // frees the group too
    avahi_threaded_poll_free(core_->poll);
}

void ServiceAnnouncer::announce(const NetService& service, std::uint16_t port) {
    if (!core_->poll || !core_->pollRunning) {
        core_->wanted = service;
        core_->currentName = service.name;
        core_->report(AnnouncementState::failed, service.name);
        return;
    }
    avahi_threaded_poll_lock(core_->poll);
    core_->announce(service, port);
    avahi_threaded_poll_unlock(core_->poll);
}

void ServiceAnnouncer::withdraw() {
    if (!core_->poll || !core_->pollRunning) {
        core_->report(AnnouncementState::idle, std::string());
        return;
    }
    avahi_threaded_poll_lock(core_->poll);
    core_->withdraw();
    avahi_threaded_poll_unlock(core_->poll);
}

AnnouncementState ServiceAnnouncer::state() const {
    std::lock_guard lock(core_->reportMutex);
    return core_->state;
}

std::string ServiceAnnouncer::registeredName() const {
    std::lock_guard lock(core_->reportMutex);
    return core_->name;
}

}  // namespace slate::net
