#pragma once
// The user's choice that the host's audio plays only on the tablet
// ("exclusive speaker"), remembered per host and media transport
// generation and turned into at most one command in flight to the host.
// The host's report confirms a command; an unconfirmed one expires; a
// suspension re-arms the choice so it survives reconnects and background
// periods. A plain value used on the main queue only.

#include <cstdint>
#include <optional>
#include <string>

namespace slate::media {

struct ExclusiveSpeakerResumePolicy {
    struct Command {
        std::string id;  // a UUID
        bool enabled = false;
        std::optional<std::string> hostID;
        std::int64_t generation = 0;
        friend bool operator==(const Command&, const Command&) = default;
    };

    bool requested = false;
    bool hasChoice = false;
    std::optional<std::string> hostID;
    std::optional<std::int64_t> generation;
    std::optional<bool> pending;
    std::optional<std::string> pendingID;
    std::optional<Command> inFlight;

    // False only when bound to a host and given none (nothing changes then).
    bool bind(const std::optional<std::string>& host, std::int64_t generation);
    void suspend(bool observedEnabled);
    bool expire(const std::string& id);
    void choose(bool enabled);
    void observeHost(bool enabled);
    std::optional<Command> nextCommand(bool canEnable);
    std::optional<std::string> watchedID() const;

private:
    void reset();
    void rearm();
};

}  // namespace slate::media
