#pragma once
// The computers list screen: every computer the receiver knows, how it is
// reached, and the actions on it (connect, disconnect, manage, prepare the
// remote path, rename, remove, add by scanning or by a Mac's LAN address).
//
// It owns no computer data: the receiver screen gives it callbacks and it
// asks them again on every refresh, rebuilding its whole content (the model
// is RemoteHostsContent). The only data it fetches itself are the account
// marks. The LAN-IP pairing runs here with its waiting alert; a result is
// kept only after its signing key was pinned, and the pin is taken back
// when the pairing could not be stored.
//
// Main queue only. Completions hold the screen weakly and carry a ticket
// that every start, cancel and completion replaces.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosts/RemoteHostsAccountLabels.h"
#include "hosts/RemoteHostsContent.h"
#include "pairing/lanip/LANIPPairingClient.h"
#include "pairing/lanip/LANIPSigningPins.h"
#include "platform/Result.h"
#include "platform/SecretStore.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/ui/Image.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Runtime.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/ViewController.h"
#include "receiver/ComputerSelection.h"

namespace slate {

// What the list's store calls fail with: the receiver's errors unchanged.
using RemoteHostsStatus = Status<ComputerSelectionError>;

// The actions the receiver screen carries out for the list; each may be
// empty (the action then does nothing).
struct RemoteHostsActions {
    std::function<void(const std::string& id)> connectWhileLocked;
    std::function<bool(const std::string& id)> canPrepareRemote;
    std::function<void(const std::string& id)> prepareRemote;
    std::function<RemoteHostsStatus(const std::string& id)> connect;
    std::function<RemoteHostsStatus(const std::string& id, const std::string& name)> rename;
    std::function<RemoteHostsStatus(const std::string& id)> remove;
    std::function<void()> addByScanning;
    std::function<void()> disconnect;
    // Stores the LAN pairing code the LAN-IP flow obtained.
    std::function<RemoteHostsStatus(const std::string& code)> importIPPairing;
};

// A button that names the computer it acts on.
class RemoteHostsButton final : public ui::Button {
public:
    std::string identifier;
};

class RemoteHostsViewController final : public ui::ViewController {
public:
    static constexpr double kPreferredWidth = 490;
    static constexpr double kPreferredHeight = 600;
    static constexpr std::size_t kDeviceNameLimit = 30;
    // The list's own one-argument present (below) adds to these.
    using ui::ViewController::present;

    // Error and message texts.
    static constexpr const char* kErrorTitle = "未能完成";
    static constexpr const char* kLANTitle = "局域网配对";
    static constexpr const char* kAddressRefused = "请输入私有局域网 IPv4 地址";
    static constexpr const char* kStartFailed = "无法发起配对，请检查局域网 IP。";
    static constexpr const char* kPairingFailed = "配对未完成或已超时，请检查 Mac 授权后重试。";
    static constexpr const char* kSaveFailed = "未能保存配对，请重新请求。";
    static constexpr const char* kSaved = "电脑已保存，请在电脑列表选择连接。";

    struct Services {
        ui::Runtime& runtime;  // outlives the screen
        // The account client's devices; null shows no account marks.
        std::shared_ptr<ProductAccountDeviceSource> account;
        // Keeps the LAN-IP signing pins; null leaves LAN-IP pairing unable
        // to save a result.
        std::shared_ptr<SecretStore> secrets;
        // This device's name (the first 30 characters name it to the Mac).
        std::string deviceName;
        // The computer icon of the rows (template image).
        ui::Image icon;
        std::uint16_t ipPairingPort = LANIPPairingClient::kPort;
    };

    static std::shared_ptr<RemoteHostsViewController> create(Services services);
    // The list as the root of a navigation controller, with the title and
    // the bar buttons in its bar; the list presents its alerts through it.
    static std::shared_ptr<ui::NavigationController> embed(
        const std::shared_ptr<RemoteHostsViewController>& list);
    ~RemoteHostsViewController() override;

    // ---- set by the receiver screen before the list is shown ----
    RemoteHostsCallbacks callbacks;
    RemoteHostsActions actions;
    // This receiver's installation id in lower case; empty turns LAN-IP
    // pairing off.
    std::string ipPairingReceiverID;
    bool lanOnly = true;

    // Rebuilds the title, the bar buttons and all content from the callbacks.
    void refresh();
    // Starts a new device request for the account marks, then refreshes.
    void reloadAccountLabels();

    // ---- life cycle ----
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidLayoutSubviews() override;

    // ---- actions ----
    void close();
    void reloadHosts();
    void disconnectCurrent();
    void connectHost(RemoteHostsButton& button);
    void manageHost(RemoteHostsButton& button);
    void add();
    void cancelIPPairing();
    void editName(const RemoteHostProfile& profile);
    void confirmRemoval(const RemoteHostProfile& profile);
    void inputIP();
    void beginIP(const std::string& address);
    void accountChanged();

    // ---- read access for the receiver screen and tests ----
    const RemoteHostsContent& content() const { return content_; }
    const std::vector<RemoteHostProfile>& rows() const { return rows_; }
    const std::optional<std::string>& connectingHost() const { return connectingHost_; }
    const std::shared_ptr<ui::ScrollView>& scrollView() const { return scroll_; }
    const std::shared_ptr<ui::Label>& titleLabel() const { return titleLabel_; }
    const std::shared_ptr<ui::Button>& closeButton() const { return closeButton_; }
    const std::shared_ptr<ui::Button>& addButton() const { return addButton_; }
    const std::shared_ptr<ui::Button>& refreshButton() const { return refreshButton_; }
    // The main (or, with `manage`, the "管理") button of a computer's row.
    std::shared_ptr<RemoteHostsButton> rowButton(const std::string& id, bool manage = false) const;
    std::shared_ptr<ui::Button> disconnectButton() const;
    std::shared_ptr<ui::AlertController> waitingAlert() const { return ipWaiting_.lock(); }
    bool ipPairingRunning() const { return ipWaiting_.lock() != nullptr; }

    explicit RemoteHostsViewController(Services services);  // through create()

private:
    struct Block {
        std::shared_ptr<ui::View> view;
        double height = 0;
    };

    std::shared_ptr<ui::View> makeNote(const std::string& text);
    std::shared_ptr<ui::View> makeRow(const RemoteHostsBlock& block);
    bool locked() const;
    bool marked(const std::string& id) const;
    std::optional<RemoteHostProfile> row(const std::string& id) const;
    // The controller alerts are presented from: the navigation controller
    // around the list when there is one.
    std::shared_ptr<ui::ViewController> presenter();
    bool present(std::shared_ptr<ui::AlertController> alert);
    bool inWindow() const { return window() != nullptr; }
    void showError(const ComputerSelectionError& error);
    void showIPMessage(const std::string& message);
    void finishIP(std::uint64_t ticket, Result<LANIPPairing::Grant, LANIPPairingClient::Error> result);
    void handleIPResult(Result<LANIPPairing::Grant, LANIPPairingClient::Error> result);
    // Pins the granted key, stores the pairing, and takes a new pin back
    // when storing fails. The LAN message to show.
    std::string keepIPPairing(const LANIPPairing::Grant& grant);

    Services services_;
    std::shared_ptr<RemoteHostsAccountLabels> accountLabels_;
    std::weak_ptr<ui::NavigationController> container_;

    // LAN-IP pairing.
    std::shared_ptr<LANIPSigningPins> pins_;
    std::shared_ptr<LANIPPairingClient> ipClient_;
    std::weak_ptr<ui::AlertController> ipWaiting_;
    std::uint64_t ipTicket_ = 0;

    // Content.
    std::shared_ptr<ui::ScrollView> scroll_;
    std::vector<RemoteHostProfile> rows_;
    std::optional<std::string> connectingHost_;
    RemoteHostsContent content_;
    std::vector<Block> blocks_;
    std::shared_ptr<ui::Label> titleLabel_;
    std::shared_ptr<ui::Button> closeButton_;
    std::shared_ptr<ui::Button> addButton_;
    std::shared_ptr<ui::Button> refreshButton_;

    std::function<void()> accountUnsubscribe_;
    ui::Application::Subscription resignObserver_;
};

}  // namespace slate
