#pragma once
// Whether the receiver may do connection work right now: the application's
// foreground flag, with an epoch raised on every change of that flag and a
// mark that the network changed while the application was away.
//
// Asynchronous steps capture a Token when they begin and check it when they
// run; a step started in an earlier foreground period (or in the background)
// then finds its token stale and does nothing. Safe to use from any thread;
// the lock is held only for the duration of each call, and while withCurrent
// runs its body.

#include <cstdint>
#include <functional>
#include <mutex>

namespace slate {

class ForegroundVisibilityGate {
public:
    struct Token {
        std::uint64_t epoch = 0;
        bool foreground = true;
        friend bool operator==(const Token&, const Token&) = default;
    };

    // Starts in the foreground at epoch 0, with no network change noted.
    ForegroundVisibilityGate() = default;
    ForegroundVisibilityGate(const ForegroundVisibilityGate&) = delete;
    ForegroundVisibilityGate& operator=(const ForegroundVisibilityGate&) = delete;

    // Changes the flag: a different flag raises the epoch and, on the way to
    // the background, forgets an earlier network change. Returns the gate's
    // state as it now stands.
    Token transition(bool foreground);
    // The gate's state now.
    Token token() const;
    // The token's epoch is the gate's, and both the token and the gate are in
    // the asked state.
    bool isCurrent(const Token& token, bool foreground) const;
    bool isForeground() const;
    std::uint64_t epoch() const;

    // Runs `body` under the gate's lock, only while the token is current;
    // returns whether it ran. `body` must not call back into the gate.
    bool withCurrent(const Token& token, bool foreground, const std::function<void()>& body);

    // Notes a network change, only while the application is away.
    void noteNetworkChangeInBackground();
    bool networkChangedInBackground() const;

private:
    bool isCurrentLocked(const Token& token, bool foreground) const;  // requires mutex_

    mutable std::mutex mutex_;
    std::uint64_t epoch_ = 0;
    bool foreground_ = true;
    bool networkChangedInBackground_ = false;
};

}  // namespace slate
