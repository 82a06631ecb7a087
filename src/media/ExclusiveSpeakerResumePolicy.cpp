/*
 * Carries the exclusive-speaker wish through host changes and suspensions. choose and suspend set
 * what should be sent, nextCommand moves it into inFlight, and observeHost or expire clear
 * inFlight again. requested keeps the wish and pending holds what still has to go out, which waits
 * while a command is in flight.
 */
#include "media/ExclusiveSpeakerResumePolicy.h"

#include "platform/Uuid.h"

namespace slate::media {

void ExclusiveSpeakerResumePolicy::reset() {
    requested = false;
    hasChoice = false;
    pending.reset();
    pendingID.reset();
    inFlight.reset();
}

// With the choice standing, a fresh command waits; otherwise nothing does.
void ExclusiveSpeakerResumePolicy::rearm() {
    if (requested) {
        pending = true;
        pendingID = uuid::randomUpper();
    } else {
        pending.reset();
        pendingID.reset();
    }
}

bool ExclusiveSpeakerResumePolicy::bind(const std::optional<std::string>& host, std::int64_t newGeneration) {
    if (!generation) {
        hostID = host;
        generation = newGeneration;
        return true;
    }
    // When bound to a host, another host drops everything, while the same host in a new generation
    // only re-sends the wish. When unbound, a new generation drops everything.
    if (hostID) {
        if (!host) return false;
        if (*host != *hostID) {
            reset();
        } else if (*generation != newGeneration) {
            inFlight.reset();
            rearm();
        }
    } else if (*generation != newGeneration) {
        reset();
    }
    hostID = host;
    generation = newGeneration;
    return true;
}

void ExclusiveSpeakerResumePolicy::suspend(bool observedEnabled) {
    // Before any user choice, the state seen on the host becomes the wish to restore.
    if (!hasChoice && observedEnabled) requested = true;
    inFlight.reset();
    rearm();
}

bool ExclusiveSpeakerResumePolicy::expire(const std::string& id) {
    if ((inFlight && inFlight->id == id) || pendingID == id) {
        inFlight.reset();
        pending.reset();
        pendingID.reset();
        return true;
    }
    return false;
}

void ExclusiveSpeakerResumePolicy::choose(bool enabled) {
    hasChoice = true;
    requested = enabled;
    pending = enabled;
    pendingID = uuid::randomUpper();
    inFlight.reset();
}

void ExclusiveSpeakerResumePolicy::observeHost(bool enabled) {
    if (inFlight) {
        // Only a report matching the command confirms it; any other is ignored while the command
        // is in flight.
        if (inFlight->enabled == enabled) inFlight.reset();
        return;
    }
    // Outside a command, a host report updates the wish unless the user has chosen or something
    // waits to go out.
    if (!hasChoice && !pending) requested = enabled;
}

std::optional<ExclusiveSpeakerResumePolicy::Command> ExclusiveSpeakerResumePolicy::nextCommand(
    bool canEnable) {
    if (inFlight || !pending) return std::nullopt;
    // An enable waits until it is allowed; a disable is sent anyway.
    if (*pending && !canEnable) return std::nullopt;
    Command command{pendingID.value_or(uuid::randomUpper()), *pending, hostID, generation.value_or(0)};
    pending.reset();
    pendingID.reset();
    inFlight = command;
    return command;
}

std::optional<std::string> ExclusiveSpeakerResumePolicy::watchedID() const {
    if (inFlight) return inFlight->id;
    return pendingID;
}

}  // namespace slate::media
