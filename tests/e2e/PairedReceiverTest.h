#pragma once
// A receiver in this process, paired with the sample host by the host's
// code and with that host selected, listening on the suite's port; its
// screen records what it reports. On virtual time by default (set to the
// real wall clock, with which the host stamps its code), or on real time
// for suites that pace by it.

#include <memory>
#include <string>
#include <vector>

#include "e2e/ProgramsTest.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "receiver/ReceiverTestRig.h"
#include "receiver/StreamsTestScreen.h"
#include "receiver/VideoReceiver.h"
#include "support/FileAndTime.h"

namespace slate::test {

class PairedReceiverTest : public ProgramsTest {
protected:
    explicit PairedReceiverTest(bool virtualTime = true)
        : virtualTime_(virtualTime),
          main(virtualTime ? std::make_shared<ThreadQueue>("main", clock) : std::make_shared<ThreadQueue>("main")) {}

    void SetUp() override {
        requirePrograms({"samplehost"});
        if (IsSkipped()) return;
        clock->setWallMs(realWallMs());
        VideoReceiverServices services;
        services.mainQueue = main;
        if (virtualTime_) services.clock = clock;
        services.defaults = virtualTime_ ? std::make_shared<UserDefaults>(dir / "defaults.json", clock)
                                         : std::make_shared<UserDefaults>(dir / "defaults.json");
        services.secrets = secrets;
        services.documents = dir / "Documents";
        services.deviceName = "Test Receiver";
        configureServices(services);
        receiver = VideoReceiver::create(std::move(services));
        receiver->setDelegate(screen);
        receiver->setCallbacks(receiverCallbacks());
        receiver->start(port);

        const std::string code = pairingCode(pairingArguments());
        hostID = readJSONFile(hostState / "identity.json").value("host", "");
        const std::size_t ready = logs.count("receiver listener stage=ready");
        ASSERT_TRUE(receiver->enrollFreeLAN(code).has_value());
        ASSERT_TRUE(receiver->selectFreeLAN(hostID).has_value());
        ASSERT_TRUE(logs.waitFor("receiver listener stage=ready", ready + 1));
    }
    void TearDown() override {
        if (receiver) receiver->shutdown();
        main->stop();
    }

    // What the receiver reports to; the screen's recorders by default.
    virtual VideoReceiverCallbacks receiverCallbacks() { return screen->callbacks(); }
    // Adds to the receiver's services before it is made.
    virtual void configureServices(VideoReceiverServices&) {}
    // Extra options for the sample host when it prints its pairing code.
    virtual std::vector<std::string> pairingArguments() const { return {}; }

    LogWatch logs;

private:
    bool virtualTime_;

protected:
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ThreadQueue> main;
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretStore>(dir / "secrets");
    std::shared_ptr<RecordingStreamsScreen> screen = std::make_shared<RecordingStreamsScreen>();
    std::shared_ptr<VideoReceiver> receiver;
    std::string hostID;
};

}  // namespace slate::test
