/*
 * Keeps the application state and a shared registry of observers keyed by increasing ids.
 * observe() adds an entry and returns a Subscription that holds the registry weakly together with
 * the id, and erases the entry when it is reset or destroyed. transition() moves one step at a
 * time through inactive, changing the state before posting each step's event. post() calls the
 * observers of one event in the order they subscribed.
 */
#include "platform/ui/Application.h"

#include <vector>

namespace slate::ui {

struct Application::Subscription::Registry {
    // Ids start at 1, so id 0 marks an empty Subscription whose erase matches nothing.
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::pair<ApplicationEvent, std::function<void()>>> observers;
};

Application::Subscription::Subscription(Subscription&& other) noexcept
    : registry_(std::move(other.registry_)), id_(other.id_) {
    // The moved-from subscription keeps no id and no registry, so its destructor erases nothing.
    other.id_ = 0;
}

Application::Subscription& Application::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // The registration this subscription held is dropped before it takes over the other one.
        reset();
        registry_ = std::move(other.registry_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void Application::Subscription::reset() {
    // Once the Application and its registry are gone, the lock fails and there is nothing to
    // erase.
    if (auto registry = registry_.lock()) registry->observers.erase(id_);
    registry_.reset();
    id_ = 0;
}

Application::Application(ApplicationState initial)
    : state_(initial), registry_(std::make_shared<Subscription::Registry>()) {}

Application::~Application() = default;

Application::Subscription Application::observe(ApplicationEvent event, std::function<void()> observer) {
    const std::uint64_t id = registry_->nextId++;
    registry_->observers.emplace(id, std::make_pair(event, std::move(observer)));
    return Subscription(registry_, id);
}

void Application::post(ApplicationEvent event) {
    // Observers may subscribe or unsubscribe while being told; each one
    // registered now is told unless it was removed before its turn.
    std::vector<std::uint64_t> ids;
    // The ids are collected first, in ascending order, which is subscription order, because
    // observers may change the map while being called.
    for (auto& [id, entry] : registry_->observers) {
        if (entry.first == event) ids.push_back(id);
    }
    // The local shared pointer keeps the registry alive even if an observer destroys the
    // Application.
    auto registry = registry_;
    for (std::uint64_t id : ids) {
        auto it = registry->observers.find(id);
        if (it == registry->observers.end()) continue;
        // The observer is copied so that erasing its entry during the call does not destroy the
        // function that is running.
        auto observer = it->second.second;
        if (observer) observer();
    }
}

void Application::transition(ApplicationState target) {
    // From background to active: willEnterForeground, then didBecomeActive; from active to
    // background: willResignActive, then didEnterBackground.
    while (state_ != target) {
        switch (state_) {
            case ApplicationState::active:
                state_ = ApplicationState::inactive;
                post(ApplicationEvent::willResignActive);
                break;
            case ApplicationState::inactive:
                if (target == ApplicationState::background) {
                    state_ = ApplicationState::background;
                    post(ApplicationEvent::didEnterBackground);
                } else {
                    state_ = ApplicationState::active;
                    post(ApplicationEvent::didBecomeActive);
                }
                break;
            case ApplicationState::background:
                state_ = ApplicationState::inactive;
                post(ApplicationEvent::willEnterForeground);
                break;
        }
    }
}

void Application::setReduceMotionEnabled(bool enabled) {
    // Setting the same value posts nothing.
    if (enabled == reduceMotion_) return;
    reduceMotion_ = enabled;
    post(ApplicationEvent::reduceMotionStatusDidChange);
}

}  // namespace slate::ui
