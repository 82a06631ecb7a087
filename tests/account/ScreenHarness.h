#pragma once
// The account screen in a window of the UI model, on a main queue whose
// clock the test moves, bound to an account client of the test service.

#include <memory>
#include <string>
#include <vector>

#include "TestAccountService.h"
#include "account/ui/ProductAccountViewController.h"
#include "platform/Clock.h"
#include "platform/ui/Window.h"

namespace slate::test {

struct ScreenHarness {
    ScreenHarness(const std::string& serviceURL, const std::filesystem::path& ca,
                  const std::filesystem::path& storeFolder, bool chinese);
    // The screen of a build without an account service: its client is the
    // unconfigured one, which keeps nothing.
    explicit ScreenHarness(bool chinese);
    ~ScreenHarness();

    // Drains the main queue (real replies arrive on it) until `done` holds.
    bool runUntil(const std::function<bool()>& done);
    // Moves the virtual clock, firing the screen's timers.
    void advance(double seconds);
    // The user types `text` into `field` (empty: deletes everything).
    static void type(ui::TextField& field, const std::string& text);
    // Taps the middle of `view` in the window.
    void tap(const ui::View& view);
    // Every label text and button title in the view tree of `root`.
    static std::vector<std::string> texts(const ui::View& root);
    // The first button titled `title` under `root`.
    static ui::Button* button(const ui::View& root, const std::string& title);

    void show(bool chinese);

    std::shared_ptr<VirtualClock> clock;
    std::shared_ptr<MainQueue> main;
    std::unique_ptr<ui::Runtime> runtime;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<account::ProductAccountClient> client;
    ui::Window window{ui::Size{1024, 768}};
    std::shared_ptr<account::ui::ProductAccountViewController> screen;
};

}  // namespace slate::test
