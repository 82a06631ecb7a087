// Every send's completion runs exactly once, with an error when its bytes
// did not go out: also when the sending client is stopped, or released
// without a stop, while its writes are stuck in flight behind a peer that
// stopped reading (after the in-flight cap refused more).

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "relay/RelayRig.h"

namespace slate::test {
namespace {

TEST(RelaySendCompletion, RunsOnceForWritesInFlightWhenTheClientStopsOrIsReleased) {
    TestCertificates certificates;
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "stopped, then released" : "released without a stop");
        TestRelay relay(certificates);
        const auto invitation = relay.invitation();
        ClientProbe mac(RelayRole::mac, invitation, certificates.caFile());
        // The sender, held only here, on a callbacks queue of its own.
        auto callbacks = std::make_shared<ThreadQueue>("test.send.callbacks");
        SecureRelayClientOptions options;
        options.extraCaFile = certificates.caFile();
        auto ipad = SecureRelayClient::create(RelayRole::ipad, invitation, callbacks, options);
        std::promise<void> ready;
        ipad->onReady = [&] { ready.set_value(); };
        mac.start();
        ipad->start();
        ASSERT_EQ(ready.get_future().wait_for(30s), std::future_status::ready);
        ASSERT_TRUE(mac.waitReady());

        // The mac stops taking records: the relay, then the ipad's writes
        // stall, until the in-flight cap refuses a send.
        std::promise<void> release;
        std::shared_future<void> gate = release.get_future().share();
        mac.onData = [gate](const Bytes&) { gate.wait(); };
        std::mutex m;
        std::condition_variable cv;
        std::map<int, int> calls;
        std::map<int, std::optional<RelayClientError>> results;
        int sent = 0;
        bool refused = false;
        for (; sent < 256 && !refused; ++sent) {
            ipad->sendPlainData(pattern(SecureRelayClient::maxPendingBytes / 2, sent), [&, id = sent](auto error) {
                std::lock_guard lock(m);
                ++calls[id];
                results[id] = error;
                cv.notify_all();
            });
            std::unique_lock lock(m);
            cv.wait_for(lock, 300ms, [&] { return calls.count(sent) > 0; });
            refused = results.count(sent) && results[sent] == RelayClientError(RelayError::overflow);
        }
        ASSERT_TRUE(refused) << "the writes never stalled";
        // One more in flight for certain: half the cap is still free.
        {
            std::lock_guard lock(m);
            calls.erase(sent - 1);
            results.erase(sent - 1);
        }
        ipad->sendPlainData(pattern(1000, 1), [&, id = sent](auto error) {
            std::lock_guard lock(m);
            ++calls[id];
            results[id] = error;
            cv.notify_all();
        });
        ++sent;

        if (stopFirst) ipad->stop();
        ipad.reset();
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return int(calls.size()) == sent - 1; }))
                << calls.size() << " of " << sent - 1 << " completions";
        }
        std::this_thread::sleep_for(300ms);
        callbacks->sync([] {});
        std::lock_guard lock(m);
        int failed = 0;
        for (const auto& [id, count] : calls) {
            EXPECT_EQ(count, 1) << "send " << id;
            if (results[id]) ++failed;
        }
        EXPECT_GT(failed, 0) << "no write was in flight";
        EXPECT_TRUE(results[sent - 1].has_value());
        release.set_value();
        // The completions point at this loop's locals.
        callbacks->stop();
    }
}

}  // namespace
}  // namespace slate::test
