/*
 * Runs the account screen inside a window of the UI model so tests can type, tap and read it like
 * a user. Each constructor builds a virtual clock, a main queue on that clock and a UI runtime,
 * then picks a client: either one over the test service with a secret-store-backed store, or the
 * unconfigured one. show() then mounts the screen as the window's root. runUntil and advance pump
 * the main queue and lay the window out again, so frames and texts reflect whatever queued work
 * has run.
 */
#include "ScreenHarness.h"

#include <chrono>
#include <thread>

#include "platform/ui/Button.h"
#include "platform/ui/Label.h"

namespace slate::test {

ScreenHarness::ScreenHarness(const std::string& serviceURL, const std::filesystem::path& ca,
                             const std::filesystem::path& storeFolder, bool chinese)
    : clock(std::make_shared<VirtualClock>()),
      main(std::make_shared<MainQueue>(clock)),
      runtime(std::make_unique<ui::Runtime>(main, ui::ApplicationState::active)),
      secrets(std::make_shared<SecretStore>(storeFolder)) {
    auto store = std::make_unique<account::KeychainProductAccountStore>(
        account::KeychainProductAccountStore::Operations::over(secrets));
    // An unparsable service URL falls back to an empty base here rather than failing construction.
    client = account::ProductAccountClient::create(
        account::ProductAccountClient::baseURLFrom(serviceURL).value_or(""),
        std::make_unique<account::CurlProductAccountTransport>(main, ca), std::move(store));
    // show must come after `client` is set, because the screen's Services capture it.
    show(chinese);
}

ScreenHarness::ScreenHarness(bool chinese)
    : clock(std::make_shared<VirtualClock>()),
      main(std::make_shared<MainQueue>(clock)),
      runtime(std::make_unique<ui::Runtime>(main, ui::ApplicationState::active)),
      client(account::ProductAccountClient::unconfigured()) {
    show(chinese);
}

void ScreenHarness::show(bool chinese) {
    // The runtime goes in as a raw pointer; `runtime` is declared before `screen`, so it is
    // destroyed after it. The language predicate always returns the flag fixed at construction.
    screen = std::make_shared<account::ui::ProductAccountViewController>(
        account::ui::ProductAccountViewController::Services{client, runtime.get(),
                                                            [chinese] { return chinese; }});
    window.setRootViewController(account::ui::ProductAccountViewController::embed(screen));
    window.makeKeyAndVisible();
    // Laying out right away gives the views frames, so tap() and rectToWindow see real geometry
    // from the first call.
    window.layoutIfNeeded();
}

ScreenHarness::~ScreenHarness() {
    // Unmounting and releasing the screen before the final drain means callbacks still queued run
    // after the screen is gone.
    window.setRootViewController(nullptr);
    screen.reset();
    main->drain();
}

bool ScreenHarness::runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // drain() returns how many tasks ran. The loop sleeps 2 ms only when nothing ran, letting
        // replies from the transport arrive without a busy spin. The deadline is wall-clock time,
        // not the virtual clock.
        if (main->drain() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    window.layoutIfNeeded();
    return true;
}

void ScreenHarness::advance(double seconds) {
    // Moving the clock only makes timers due; the drain is what fires them.
    clock->advance(seconds);
    main->drain();
    window.layoutIfNeeded();
}

void ScreenHarness::type(ui::TextField& field, const std::string& text) {
    ui::KeyEvent backspace;
    backspace.key = ui::Key::backspace;
    while (!field.text().empty()) field.handleKey(backspace);
    ui::TextEvent typed;
    typed.text = text;
    if (!text.empty()) field.handleText(typed);
}

void ScreenHarness::tap(const ui::View& view) {
    window.layoutIfNeeded();
    // For a frame at x 10 with width 100, the tap lands at x 60.
    auto frame = view.rectToWindow(view.bounds());
    window.tap({frame.x + frame.width / 2, frame.y + frame.height / 2});
}

std::vector<std::string> ScreenHarness::texts(const ui::View& root) {
    std::vector<std::string> found;
    std::vector<const ui::View*> stack{&root};
    while (!stack.empty()) {
        const ui::View* view = stack.back();
        stack.pop_back();
        // A hidden view is skipped together with its whole subtree.
        if (view->isHidden()) continue;
        if (auto* label = dynamic_cast<const ui::Label*>(view)) found.push_back(label->text());
        if (auto* b = dynamic_cast<const ui::Button*>(view)) found.push_back(b->title());
        // Children are pushed in reverse, so they pop in order and the result is in depth-first
        // pre-order.
        for (auto it = view->subviews().rbegin(); it != view->subviews().rend(); ++it)
            stack.push_back(it->get());
    }
    return found;
}

ui::Button* ScreenHarness::button(const ui::View& root, const std::string& title) {
    std::vector<const ui::View*> stack{&root};
    while (!stack.empty()) {
        const ui::View* view = stack.back();
        stack.pop_back();
        // A hidden button is not returned, but its subviews are still searched.
        if (auto* b = dynamic_cast<const ui::Button*>(view); b && b->title() == title && !b->isHidden()) {
            return const_cast<ui::Button*>(b);
        }
        // Children are pushed in forward order, so later siblings are searched first; "first"
        // means first in that order.
        for (auto& child : view->subviews()) stack.push_back(child.get());
    }
    return nullptr;
}

}  // namespace slate::test
