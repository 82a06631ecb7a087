/*
 * Backs the start-up's account needs with the account client: restoring, checking for a session,
 * and building account screens that share one set of services.
 */
#include "app/ProductAccountStartup.h"

namespace slate::app {

ProductAccountStartup::ProductAccountStartup(std::shared_ptr<account::ProductAccountClient> client,
                                             ui::Runtime& runtime, PreferredLanguages languages)
    : client_(std::move(client)), runtime_(runtime), languages_(std::move(languages)) {}

Status<ProductAccountError> ProductAccountStartup::restore() {
    // Every restore failure is reported as a storage error.
    if (auto restored = client_->restore(); !restored) return fail(ProductAccountError::storage);
    return {};
}

bool ProductAccountStartup::hasSession() const {
    return client_->state().session.has_value();
}

account::ui::ProductAccountViewController::Services ProductAccountStartup::screenServices() const {
    // The language check reads a copy of the preferred languages taken at construction; the
    // runtime is passed by address, so it must outlive each screen.
    return {client_, &runtime_, [languages = languages_] { return languages.firstIsChinese(); }};
}

std::shared_ptr<ui::ViewController> ProductAccountStartup::makeAccountScreen(
    std::function<void()> onStartupExit) {
    auto screen = std::make_shared<account::ui::ProductAccountViewController>(screenServices());
    screen->onStartupExit = std::move(onStartupExit);
    return screen;
}

std::shared_ptr<ui::NavigationController> ProductAccountStartup::makeSessionAccountScreen() {
    auto screen = std::make_shared<account::ui::ProductAccountViewController>(screenServices());
    // The session screen gets no start-up exit, so closing it takes the screen's usual step.
    auto container = account::ui::ProductAccountViewController::embed(screen);
    container->modalPresentationStyle = ui::ModalPresentationStyle::fullScreen;
    return container;
}

}  // namespace slate::app
