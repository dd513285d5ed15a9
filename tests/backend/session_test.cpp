// The session lock's broken state and the counters' atomic maximum.
#include "veltrano/backend/session.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace veltrano::backend {
namespace {

// The pairs {0, max} and {max, 1} settle the comparison, since a signed reading would treat max as
// -1; {7, 7, 7} covers equal values.
TEST(RaiseCounter, KeepsTheLargerValueComparedAsUnsigned) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t current, value, expected;
  };
  for (const Case& c : std::vector<Case>{{5, 3, 5}, {5, 9, 9}, {0, max, max}, {max, 1, max}, {7, 7, 7}}) {
    CancelCounter counter(c.current);
    raise_counter(counter, c.value);
    EXPECT_EQ(counter.load(), c.expected) << c.current << " " << c.value;
  }
}

// Thread t offers i * 4 + t, so the four threads never offer the same value; the largest, 9'999 *
// 4 + 3 = 39'999, comes from thread 3 and must survive every interleaving of smaller raises.
TEST(RaiseCounter, ConcurrentRaisesEndAtTheMaximum) {
  CancelCounter counter(0);
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 10'000; ++i) raise_counter(counter, i * 4 + t);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.load(), 9'999u * 4 + 3);
}

// cancel_watermark is expected non-null from the start; the sums check several zero fields at
// once.
TEST(SessionMutex, StartsWithTheInitialState) {
  SessionMutex mutex;
  auto guard = mutex.lock();
  ASSERT_TRUE(guard);
  const Session& state = **guard;
  EXPECT_FALSE(state.photo_path);
  ASSERT_TRUE(state.cancel_watermark);
  EXPECT_EQ(state.cancel_watermark->load(), 0u);
  EXPECT_EQ(state.generation, 0u);
  EXPECT_EQ(state.revision, 0u);
  EXPECT_FALSE(state.source_cache || state.pending_preview || state.committed_preview);
  EXPECT_EQ(state.committed_revision + state.pending_request_id, 0u);
  EXPECT_EQ(state.pending_jpeg_quality + state.committed_jpeg_quality, 0);
}

// The guard is first released normally after a write, and the next lock still succeeds.
TEST(SessionMutex, AnExceptionWhileHeldBreaksItForGood) {
  SessionMutex mutex;
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    (*guard)->generation = 3;
  }
  ASSERT_TRUE(mutex.lock());  // an ordinary release keeps it whole

  EXPECT_THROW(
      {
        auto guard = mutex.lock();
        (*guard)->generation = 4;
        throw std::runtime_error("fault");
      },
      std::runtime_error);
  // Locking twice shows the broken state stays rather than being reported once and cleared.
  for (int i = 0; i < 2; ++i) {
    auto again = mutex.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "处理状态异常，请重启软件");
  }
}

// The guard here ends before the throw, so the exception never happens while it is held.
TEST(SessionMutex, AnExceptionOutsideTheLockLeavesItWhole) {
  SessionMutex mutex;
  try {
    { auto guard = mutex.lock(); }
    throw std::runtime_error("after the lock was released");
  } catch (const std::runtime_error&) {
  }
  // Taking the lock while an exception is already being handled is no fault of the holder.
  try {
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
    auto guard = mutex.lock();
    EXPECT_TRUE(guard);
  }
  // After both cases the lock still succeeds, so neither marked it broken.
  EXPECT_TRUE(mutex.lock());
}

}  // namespace
}  // namespace veltrano::backend
