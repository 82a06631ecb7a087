#pragma once
// The account screen: signing in by e-mail and one-time code, the account's
// cloud devices, signing out and deleting the account, and the relay usage
// page. A thin front end of the account client: it keeps nothing of the
// account beyond what it shows and the pending codes, and redraws from the
// client's state.
//
// One class serves two pages: with `service` empty it is the account page;
// with `service` set to relay it is the relay usage page, opened from the
// account page. Texts are Chinese when the first preferred language is
// Chinese, English otherwise. Main queue only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/ProductAccountClient.h"
#include "account/ui/ColumnView.h"
#include "platform/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Runtime.h"
#include "platform/ui/TextField.h"
#include "platform/ui/ViewController.h"

namespace slate::account::ui {

// What an action does with an operation's value (nothing to take for void).
template <class T>
struct SuccessStepOf {
    using type = std::function<void(T)>;
};
template <>
struct SuccessStepOf<void> {
    using type = std::function<void()>;
};
template <class T>
using SuccessStep = typename SuccessStepOf<T>::type;

class ProductAccountViewController final : public slate::ui::ViewController {
public:
    enum class Service { relay };

    struct Services {
        std::shared_ptr<ProductAccountClient> client;
        slate::ui::Runtime* runtime = nullptr;  // outlives the screen
        std::function<bool()> chinese;          // asked each time a text is set
    };

    // Made with std::make_shared.
    explicit ProductAccountViewController(Services services);
    ~ProductAccountViewController() override;

    // The screen inside a new navigation container, which the screen
    // remembers so that it can close itself and open the relay usage page.
    static std::shared_ptr<slate::ui::NavigationController> embed(
        std::shared_ptr<ProductAccountViewController> screen);

    // Set by the start-up before the screen is shown; taken and called once,
    // instead of closing, when the user closes the screen or signs in.
    std::function<void()> onStartupExit;
    std::optional<Service> service;

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidLayoutSubviews() override;

    // Entry points of the controls, timers and notifications.
    void accountChanged();
    void openRelay();
    void stopRelayRefresh();
    void loadRelayUsage();
    void inputChanged();
    void close();
    void load();
    void sendCode();
    void signIn();
    void loadDevices();
    void registerDevice();
    void confirmRemove(std::int64_t deviceID);
    void logout();
    void openDeletion();
    void sendDeletionCode();
    void confirmDeletion();

    // For tests and the window: what the page shows.
    const std::shared_ptr<slate::ui::Label>& notice() const { return notice_; }
    const std::shared_ptr<slate::ui::TextField>& emailField() const { return email_; }
    const std::shared_ptr<slate::ui::TextField>& codeField() const { return code_; }
    const std::shared_ptr<slate::ui::TextField>& deletionCodeField() const { return deletionCode_; }
    const std::shared_ptr<slate::ui::Button>& sendButton() const { return sendButton_; }
    const std::shared_ptr<slate::ui::Button>& signInButton() const { return signInButton_; }
    const std::shared_ptr<slate::ui::Button>& sendDeletionButton() const { return sendDeletionButton_; }
    const std::shared_ptr<slate::ui::Button>& deleteButton() const { return deleteButton_; }
    const std::shared_ptr<slate::ui::Button>& doneButton() const { return doneButton_; }
    const std::shared_ptr<ColumnView>& content() const { return content_; }
    const std::shared_ptr<slate::ui::Label>& relayStatus() const { return relayStatus_; }
    bool isBusy() const { return busy_; }
    bool isRelayLoading() const { return relayLoading_; }
    bool renderedSignedIn() const { return renderedSignedIn_; }
    const std::vector<ProductAccountDevice>& devices() const { return devices_; }
    // The relay usage page this page opened, while it is open.
    std::shared_ptr<ProductAccountViewController> relayPage() const { return relayPage_.lock(); }

    void render();
    void updateButtons();

private:
    struct Challenge {
        std::string email;
        std::string id;
        double expires;  // uptime seconds
    };
    struct DeletionChallenge {
        std::string id;
        double expires;
    };

    bool chinese() const { return services_.chinese && services_.chinese(); }
    double now() const;
    std::string normalisedEmail() const;
    void clearTransientState();

    // Runs one operation under the busy pattern: ignored while busy; on
    // completion the failure is reported or `success` runs, then the page is
    // redrawn unless `success` started another operation.
    template <class T>
    void perform(std::function<void(AccountCompletion<T>)> operation, SuccessStep<T> success);
    void setBusy(bool busy);
    void report(ProductAccountError error);
    void confirm(const char* title, const char* action, std::function<void()> handler);

    // Building views in the screen's look.
    std::shared_ptr<slate::ui::Label> label(std::string text, double size, const slate::ui::Color& color,
                                            slate::ui::FontWeight weight = slate::ui::FontWeight::regular);
    std::shared_ptr<ColumnView> panel(std::vector<std::shared_ptr<slate::ui::View>> views);
    std::shared_ptr<slate::ui::Button> button(std::string title, std::function<void()> action);
    void styleButton(slate::ui::Button& button);
    void configure(slate::ui::TextField& field, std::string placeholder, bool secure);
    std::shared_ptr<slate::ui::View> deviceRow(const ProductAccountDevice& device);
    std::shared_ptr<slate::ui::View> serviceCard(Service kind);
    void openService(Service kind);
    void renderService();
    void relayReply(AccountResult<ProductAccountRelayUsage> reply);

    Services services_;
    std::weak_ptr<slate::ui::NavigationController> container_;
    std::weak_ptr<ProductAccountViewController> relayPage_;

    std::shared_ptr<slate::ui::Label> titleLabel_;
    std::shared_ptr<ScrollContainer> scroll_;
    std::shared_ptr<ColumnView> content_;
    std::shared_ptr<slate::ui::Label> notice_;
    std::shared_ptr<slate::ui::Label> activity_;
    std::shared_ptr<slate::ui::TextField> email_;
    std::shared_ptr<slate::ui::TextField> code_;
    std::shared_ptr<slate::ui::TextField> deletionCode_;
    std::shared_ptr<slate::ui::Button> sendButton_;
    std::shared_ptr<slate::ui::Button> signInButton_;
    std::shared_ptr<slate::ui::Button> sendDeletionButton_;
    std::shared_ptr<slate::ui::Button> deleteButton_;
    std::shared_ptr<slate::ui::Button> doneButton_;

    std::optional<Challenge> challenge_;
    std::optional<DeletionChallenge> deletionChallenge_;
    double resendAfter_ = -1e300;
    double deletionResendAfter_ = -1e300;
    std::vector<ProductAccountDevice> devices_;
    bool devicesLoaded_ = false;
    bool showDeletion_ = false;
    bool renderedSignedIn_ = false;
    bool busy_ = false;
    std::unique_ptr<DispatchTimer> timer_;
    std::shared_ptr<WorkItem> relayRefresh_;
    bool relayVisible_ = false;
    bool relayLoading_ = false;
    bool relayHasResult_ = false;
    std::optional<std::int64_t> relaySessionRevision_;
    std::shared_ptr<slate::ui::Label> relayStatus_;

    ProductAccountClient::ObserverID observer_ = 0;
    std::vector<slate::ui::Application::Subscription> subscriptions_;
};

}  // namespace slate::account::ui
