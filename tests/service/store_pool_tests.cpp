// An instance on PostgreSQL serves requests on a few connections of its own: one account
// waiting for its lock holds up only its own requests, and once every connection waits the next
// request answers busy within the store wait, as a single connection did.
#include "service_test_support.h"

#include <chrono>
#include <future>

namespace zorv::service::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class StorePoolTest : public ServiceTest {
protected:
    void configure(ServerOptions& o) override
    {
        o.storeWait = 1000ms;
        o.postgres.lockTimeoutMs = 4000;
        o.postgres.connections = 2;
    }
};

TEST_P(StorePoolTest, OneAccountsLockWaitHoldsUpOnlyItsOwnRequests)
{
    auto admin = openStore();
    const std::int64_t aliceId = server_->accounts().find(kAlice)->id;
    std::future<Answer> first, second;
    {
        // Alice's account lock, held as a long request of another instance would hold it.
        Transaction held(*admin);
        lockAccount(*admin, aliceId);
        first = std::async(std::launch::async, [&] { return post("/projects/create", {{"name", "First"}}, alice_); });
        std::this_thread::sleep_for(300ms);

        auto start = Clock::now();
        Answer passing = post("/projects/create", {{"name", "Passing"}}, bob_);
        EXPECT_EQ(passing.status, 200) << passing.raw;
        EXPECT_LT(Clock::now() - start, 700ms);

        second = std::async(std::launch::async, [&] { return post("/projects/create", {{"name", "Second"}}, alice_); });
        std::this_thread::sleep_for(300ms);
        start = Clock::now();
        Answer busy = post("/projects/list", {}, bob_);
        EXPECT_EQ(busy.status, 503) << busy.raw;
        EXPECT_EQ(busy.headers.count("Retry-After"), 1u);
        EXPECT_GE(Clock::now() - start, 900ms);
        EXPECT_LT(Clock::now() - start, 2500ms);
    }
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    EXPECT_EQ(list("projects", alice_)["projects"].size(), 2u);
    EXPECT_EQ(list("projects", bob_)["projects"].size(), 1u);
}

std::vector<Store> postgresOnly()
{
    if (postgresRequested())
        return {Store::Postgres};
    return {};
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StorePoolTest);
INSTANTIATE_TEST_SUITE_P(Service, StorePoolTest, ::testing::ValuesIn(postgresOnly()), storeName);

} // namespace
} // namespace zorv::service::test
