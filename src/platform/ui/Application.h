#pragma once
// The application's life-cycle state and the notifications of its changes.
// A window backend (or a test) moves the state; screens observe it.
//
//   active ──will resign active──▶ inactive ──did enter background──▶ background
//   active ◀──did become active─── inactive ◀──will enter foreground── background
//
// A move across two steps posts both notifications in order. The settings
// a screen reads from the system (idle timer, reduce motion) live here too.
// Main queue only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace slate::ui {

enum class ApplicationState { active, inactive, background };

enum class ApplicationEvent {
    willResignActive,
    didEnterBackground,
    willEnterForeground,
    didBecomeActive,
    reduceMotionStatusDidChange,
};

class Application {
public:
    // An observer registration; dropping it stops the notifications.
    class Subscription {
    public:
        Subscription() = default;
        ~Subscription() { reset(); }
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        void reset();

    private:
        friend class Application;
        struct Registry;
        Subscription(std::weak_ptr<Registry> registry, std::uint64_t id)
            : registry_(std::move(registry)), id_(id) {}
        std::weak_ptr<Registry> registry_;
        std::uint64_t id_ = 0;
    };

    explicit Application(ApplicationState initial = ApplicationState::inactive);
    ~Application();

    ApplicationState state() const { return state_; }
    bool isActive() const { return state_ == ApplicationState::active; }
    // Moves to `target`, posting the notifications on the way (none when
    // already there). The state changes before each notification is posted.
    void transition(ApplicationState target);

    [[nodiscard]] Subscription observe(ApplicationEvent event, std::function<void()> observer);

    // While set, the display is kept from dimming and locking.
    bool isIdleTimerDisabled() const { return idleTimerDisabled_; }
    void setIdleTimerDisabled(bool disabled) { idleTimerDisabled_ = disabled; }
    // The system's reduce-motion setting; a change is posted.
    bool isReduceMotionEnabled() const { return reduceMotion_; }
    void setReduceMotionEnabled(bool enabled);

private:
    void post(ApplicationEvent event);

    ApplicationState state_;
    bool idleTimerDisabled_ = false;
    bool reduceMotion_ = false;
    std::shared_ptr<Subscription::Registry> registry_;
};

}  // namespace slate::ui
