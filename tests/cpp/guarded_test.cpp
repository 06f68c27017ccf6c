/*
 * Checks a value that can be reached only through its lock, and when that lock becomes poisoned.
 * An exception that leaves the holder poisons it, after which lock and with both return the stored
 * message; one caught inside, or already in flight beforehand, does not.
 */
#include "lib/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace talvio {
namespace {

TEST(Guarded, ExceptionWhileHeldPoisonsForLaterUsers) {
    Guarded<std::vector<int>> values("values lock poisoned");
    ASSERT_TRUE(values.with([](auto& v) { v.push_back(1); }));
    // The exception passes through to the caller, and later users are shut out because the vector
    // may be half changed.
    EXPECT_THROW(values.with([](auto& v) {
        v.push_back(2);
        throw std::runtime_error("failed halfway");
    }),
                 std::runtime_error);
    EXPECT_TRUE(values.poisoned());
    auto again = values.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "values lock poisoned");
    auto through_with = values.with([](auto& v) { return v.size(); });
    ASSERT_FALSE(through_with);
    EXPECT_EQ(through_with.error(), "values lock poisoned");
}

TEST(Guarded, ExceptionCaughtInsideTheHolderDoesNotPoison) {
    Guarded<int> value("poisoned", 0);
    {
        auto held = value.lock();
        ASSERT_TRUE(held);
        // The exception is caught while the lock is still held, so the holder ends normally.
        try {
            throw std::runtime_error("handled");
        } catch (const std::exception&) {
        }
        **held = 5;
    }
    EXPECT_FALSE(value.poisoned());
    EXPECT_EQ(*value.with([](int& v) { return v; }), 5);
}

TEST(Guarded, LockTakenWhileAnotherExceptionUnwindsIsNotBlamed) {
    // A lock used by a destructor during unwinding must not be poisoned by that older exception.
    Guarded<int> value("poisoned", 0);
    struct UsesLock {
        Guarded<int>& value;
        ~UsesLock() {
            (void)value.with([](int& v) { ++v; });
        }
    };
    try {
        // Its destructor takes and releases the lock while the exception below is still unwinding.
        UsesLock user{value};
        throw std::runtime_error("unrelated");
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(value.poisoned());
}

TEST(Guarded, SerialisesConcurrentUsers) {
    Guarded<long> counter("poisoned", 0L);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Unprotected increments could overwrite one another and leave the total below 4 ×
            // 10000.
            for (int i = 0; i < 10000; ++i) (void)counter.with([](long& c) { ++c; });
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(*counter.with([](long& c) { return c; }), 40000);
}

}  // namespace
}  // namespace talvio
