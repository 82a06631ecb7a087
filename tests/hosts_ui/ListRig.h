#pragma once
// The computers list in a headless window, over a plain root screen that
// presents it as the receiver screen does, on a hand-drained main queue
// with a virtual clock; a scripted set of receiver answers, a recorder of
// the store calls, and a scripted account device source.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hosts/ui/RemoteHostsViewController.h"
#include "platform/ui/Label.h"
#include "platform/ui/Window.h"
#include "support/TempDir.h"
#include "support/VirtualTime.h"

namespace slate::test {

// Computers the list suites show: a Mac, a Windows PC, and one no longer
// saved.
inline const std::string kMac = "7b6c1f3a-8a8b-4c39-9d6e-2b7f0e4a9c11";
inline const std::string kPC = std::string(64, 'a');
inline const std::string kOld = "0c2d3e4f-8a8b-4c39-9d6e-2b7f0e4a9c11";

// The signed-in account as the marks see it; answers wait until the test
// delivers them.
class FakeAccountSource final : public ProductAccountDeviceSource {
public:
    bool restores = true;
    std::optional<std::int64_t> account;
    int revision = 1;
    std::vector<std::function<void(std::optional<std::vector<ProductAccountDevice>>)>> pending;
    std::function<void()> observer;

    bool restore() override { return restores; }
    std::optional<std::int64_t> sessionAccountID() const override { return account; }
    int accountRevision() const override { return revision; }
    void requestDevices(std::function<void(std::optional<std::vector<ProductAccountDevice>>)> done) override {
        pending.push_back(std::move(done));
    }
    std::optional<std::string> pairedHostRef(const std::string& id) const override {
        if (id.size() != 36) return std::nullopt;
        return "ref-" + id;
    }
    std::function<void()> observeChanges(std::function<void()> changed) override {
        observer = std::move(changed);
        return [this] { observer = nullptr; };
    }
    // Answers request `index`.
    void answer(std::size_t index, std::optional<std::vector<ProductAccountDevice>> devices) {
        pending.at(index)(std::move(devices));
    }
};

// What the receiver answers, and what the list asked it to do.
struct FakeComputers {
    std::vector<RemoteHostProfile> profiles;
    ComputerConnectionState active;
    bool locked = false;
    std::set<std::string> kept;  // keepsSelection
    std::set<std::string> allowedWhileLocked;
    std::set<std::string> preparable;
    std::set<std::string> ready;
    std::optional<std::string> route;
    std::map<std::string, std::string> actualRoutes;
    std::optional<ComputerSelectionError> failure;  // of the next store call

    std::vector<std::string> calls;  // "connect id", "rename id name", ...
    std::function<void()> duringConnect;

    RemoteHostsCallbacks callbacks() {
        RemoteHostsCallbacks cb;
        cb.profiles = [this] { return profiles; };
        cb.active = [this] { return active; };
        cb.connectionLocked = [this] { return locked; };
        cb.keepsSelection = [this](const std::string& id) { return kept.count(id) > 0; };
        cb.currentRoute = [this] { return route; };
        cb.actualRoute = [this](const std::string& id) -> std::optional<std::string> {
            auto it = actualRoutes.find(id);
            if (it == actualRoutes.end()) return std::nullopt;
            return it->second;
        };
        cb.canConnectWhileLocked = [this](const std::string& id) { return allowedWhileLocked.count(id) > 0; };
        cb.coworkStatus = [](const std::string&) { return std::string("点按后确认连接"); };
        cb.remoteReadiness = [this](const std::string& id) {
            return ComputerReadiness{ready.count(id) > 0, std::nullopt};
        };
        return cb;
    }

    RemoteHostsStatus result() {
        if (!failure) return {};
        auto error = *failure;
        failure.reset();
        return std::unexpected(error);
    }

    RemoteHostsActions actions() {
        RemoteHostsActions a;
        a.connectWhileLocked = [this](const std::string& id) { calls.push_back("connectWhileLocked " + id); };
        a.canPrepareRemote = [this](const std::string& id) { return preparable.count(id) > 0; };
        a.prepareRemote = [this](const std::string& id) { calls.push_back("prepare " + id); };
        a.connect = [this](const std::string& id) {
            calls.push_back("connect " + id);
            if (duringConnect) duringConnect();
            return result();
        };
        a.rename = [this](const std::string& id, const std::string& name) {
            calls.push_back("rename " + id + " " + name);
            return result();
        };
        a.remove = [this](const std::string& id) {
            calls.push_back("remove " + id);
            return result();
        };
        a.addByScanning = [this] { calls.push_back("scan"); };
        a.disconnect = [this] { calls.push_back("disconnect"); };
        a.importIPPairing = [this](const std::string&) {
            calls.push_back("import");
            return result();
        };
        return a;
    }
};

inline RemoteHostProfile computer(std::string id, std::string name, std::optional<std::string> os) {
    RemoteHostProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.hostOS = std::move(os);
    return p;
}

struct ListRig {
    TempDir dir;
    VirtualTime time{"main"};
    // The screen's main queue: the hand-drained one by default; a network
    // test gives a queue with an I/O loop and runs the list's steps on it.
    std::shared_ptr<DispatchQueue> main;
    ui::Runtime runtime;
    ui::Window window{ui::Size{1024, 768}};
    std::shared_ptr<ui::ViewController> root = std::make_shared<ui::ViewController>();
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretStore>(dir / "secrets");
    std::shared_ptr<FakeAccountSource> account = std::make_shared<FakeAccountSource>();
    FakeComputers computers;
    std::shared_ptr<RemoteHostsViewController> list;
    std::uint16_t ipPort = LANIPPairingClient::kPort;

    explicit ListRig(std::shared_ptr<DispatchQueue> queue = nullptr)
        : main(queue ? std::move(queue)
                     : std::shared_ptr<DispatchQueue>(std::shared_ptr<DispatchQueue>(), &time.queue)),
          runtime(main, ui::ApplicationState::active) {
        window.setRootViewController(root);
        window.makeKeyAndVisible();
        window.layoutIfNeeded();
    }

    // Makes the list with the current answers and presents it as the
    // receiver screen does.
    RemoteHostsViewController& show() {
        list = RemoteHostsViewController::create(
            {runtime, account, secrets, "Test iPad with a rather long device name", {}, ipPort});
        list->callbacks = computers.callbacks();
        list->actions = computers.actions();
        list->ipPairingReceiverID = "6c1f3a1e-8a8b-4c39-9d6e-2b7f0e4a9c11";
        EXPECT_TRUE(root->present(RemoteHostsViewController::embed(list), true));
        window.layoutIfNeeded();
        time.drain();
        return *list;
    }

    // The alert or sheet on top, if any.
    std::shared_ptr<ui::AlertController> topAlert() const {
        std::shared_ptr<ui::ViewController> top = root;
        while (top && top->presentedViewController()) top = top->presentedViewController();
        return std::dynamic_pointer_cast<ui::AlertController>(top);
    }
    std::vector<std::string> actionTitles() const {
        std::vector<std::string> out;
        if (auto alert = topAlert())
            for (const auto& a : alert->actions()) out.push_back(a.title);
        return out;
    }
    bool listShown() const { return root->presentedViewController() != nullptr; }
    void tap(ui::Button& button) { button.sendActions(ui::ControlEvent::touchUpInside); }
};

// Every label text under `view`, front to back.
inline void collectTexts(const ui::View& view, std::vector<std::string>& out) {
    if (auto* label = dynamic_cast<const ui::Label*>(&view)) out.push_back(label->text());
    for (const auto& child : view.subviews()) collectTexts(*child, out);
}
inline std::vector<std::string> textsOf(const ui::View& view) {
    std::vector<std::string> out;
    collectTexts(view, out);
    return out;
}

}  // namespace slate::test
