// Relay connections end on threads of their own, so their last reports may
// come after their owner and its callbacks queue are gone: the owner stops
// its queue and lets go of it at once, mid-session, with the relay killed or
// the connections merely stopped. The connections hold the queue shared, so
// those reports still find it (stopped) and are dropped there; the queue is
// freed once the last connection lets go of it. Run under ASan, a queue held
// by reference would be used after it was freed.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "relay/RemoteRig.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;

// The owner's callbacks queue as the connections see it: a thread queue that
// counts the work handed to it after its owner stopped it.
class CountingOwnerQueue final : public DispatchQueue {
public:
    explicit CountingOwnerQueue(std::string label) : inner_(std::move(label)) {}

    const std::string& label() const override { return inner_.label(); }
    Clock& clock() override { return inner_.clock(); }
    using DispatchQueue::async;
    using DispatchQueue::asyncAfter;
    void async(std::function<void()> work) override {
        noteLate();
        inner_.async(std::move(work));
    }
    void asyncAfter(double seconds, std::function<void()> work) override {
        noteLate();
        inner_.asyncAfter(seconds, std::move(work));
    }
    bool isCurrent() const override { return inner_.isCurrent(); }
    asio::io_context* ioContext() override { return inner_.ioContext(); }

    void stop() {
        stopped_ = true;
        inner_.stop();
    }
    // Outlives the queue, for the test to read once the queue is freed.
    const std::shared_ptr<std::atomic<int>> lateWork = std::make_shared<std::atomic<int>>(0);

private:
    void noteLate() {
        if (stopped_) ++*lateWork;
    }

    ThreadQueue inner_;
    std::atomic<bool> stopped_{false};
};

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// An owner of one client (a relay client or a remote session) on its own
// callbacks queue. Its callbacks hold what they note weakly, as owners are
// held.
template <class Client>
struct Owner {
    struct Notes {
        std::promise<void> ready;
        std::atomic<std::size_t> received{0};
    };

    explicit Owner(std::string label)
        : queue(std::make_shared<CountingOwnerQueue>(std::move(label))), lateWork(queue->lateWork) {}

    void take(std::shared_ptr<Client> made) {
        client = std::move(made);
        const std::weak_ptr<Notes> weak = notes;
        client->onReady = [weak] {
            if (auto owner = weak.lock()) owner->ready.set_value();
        };
        client->onData = [weak](Bytes data) {
            if (auto owner = weak.lock()) owner->received += data.size();
        };
        ready = notes->ready.get_future();
    }

    // The owner goes at once: its queue stops, the relay may die, its client
    // is stopped and every reference is dropped. Then the last connection
    // must let go of the queue, having handed it at least one late report.
    void goAtOnce(TestRelay& relay, bool killRelay) {
        const std::weak_ptr<DispatchQueue> queueLeft = queue;
        queue->stop();
        if (killRelay) relay.kill();
        client->stop();
        client.reset();
        notes.reset();
        queue.reset();
        EXPECT_TRUE(eventually([&] { return queueLeft.expired(); })) << "a connection never let go of its queue";
        EXPECT_GT(lateWork->load(), 0) << "no report came after the owner was gone";
    }

    std::shared_ptr<CountingOwnerQueue> queue;
    const std::shared_ptr<std::atomic<int>> lateWork;
    std::shared_ptr<Notes> notes = std::make_shared<Notes>();
    std::future<void> ready;
    std::shared_ptr<Client> client;
};

struct Ending {
    const char* name;
    bool killRelay;
};
const Ending kEndings[] = {{"the relay killed mid-session", true}, {"the connections stopped by their owner", false}};

class LateRelayReports : public CertificateSuite {};

// A relay client whose owner goes while the peer's data still streams in.
TEST_F(LateRelayReports, OfARelayClientReachItsQueueAfterTheOwnerIsGone) {
    for (const Ending& ending : kEndings) {
        SCOPED_TRACE(ending.name);
        TestRelay relay(*certificates_);
        const auto invitation = relay.invitation();
        ClientProbe host(RelayRole::mac, invitation, certificates_->caFile());
        Owner<SecureRelayClient> owner("test.late.owner");
        SecureRelayClientOptions options;
        options.extraCaFile = certificates_->caFile();
        owner.take(SecureRelayClient::create(RelayRole::ipad, invitation, owner.queue, options));
        host.start();
        owner.client->start();
        ASSERT_EQ(owner.ready.wait_for(30s), std::future_status::ready) << relay.output();
        ASSERT_TRUE(host.waitReady());

        // More than the client reads ahead, so records are still on their
        // way when the owner goes.
        for (int i = 0; i < 4; ++i) {
            host.client->sendPlainData(Bytes(SecureRelayClient::readAheadBytes / 2, std::uint8_t(i)), [](auto) {});
        }
        ASSERT_TRUE(eventually([&] { return owner.notes->received.load() > 0; }));
        owner.goAtOnce(relay, ending.killRelay);
    }
}

// The receiver's case: a remote session on the owner's queue, its two relay
// connections (media and signalling) still up when the owner goes.
TEST_F(LateRelayReports, OfARemoteSessionReachItsQueueAfterTheOwnerIsGone) {
    for (const Ending& ending : kEndings) {
        SCOPED_TRACE(ending.name);
        TestRelay relay(*certificates_);
        const auto invitation = relay.invitation();
        RemoteProbe host(RelayRole::mac, invitation, *certificates_, remoteInfo(relay));
        Owner<P2PRemoteClient> owner("test.late.remote");
        P2PRemoteClientOptions options;
        options.info = remoteInfo(relay);
        options.extraCaFile = certificates_->caFile();
        options.directRtc = std::make_shared<NoDirectPath>();
        owner.take(P2PRemoteClient::create(RelayRole::ipad, invitation, owner.queue, true, false, std::move(options)));
        host.start();
        owner.client->start();
        ASSERT_EQ(owner.ready.wait_for(30s), std::future_status::ready) << relay.output();
        ASSERT_TRUE(host.waitReady()) << host.describe();
        host.client->sendPlainData(hostLinkFrame(std::string(200000, 'x')), [](auto) {});
        owner.goAtOnce(relay, ending.killRelay);
    }
}

}  // namespace
}  // namespace slate::test
