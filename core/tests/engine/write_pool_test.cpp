#include "engine/write_pool.h"

#include <gtest/gtest.h>

#include <atomic>

namespace corvexia::engine {
namespace {

// Jobs run on the pool's threads; the first failure drops the jobs not yet begun and is what the
// drain reports, once, and the pool takes jobs again after it.
TEST(WritePoolTest, DrainReportsTheFirstFailureAndThePoolGoesOn) {
  WritePool pool(3, 1000);
  std::atomic<int> ran{0};
  for (int k = 0; k < 200; ++k) pool.submit([&] { ++ran; return Result<void>{}; }, 10);
  ASSERT_TRUE(pool.drain());
  EXPECT_EQ(ran.load(), 200);
  EXPECT_FALSE(pool.failed());

  // On one thread the failing job runs before the jobs behind it, which are dropped unrun
  // (or, once it has failed, never taken).
  WritePool one(1, 1000);
  one.submit([] { return Result<void>(fail("the first failure")); }, 10);
  for (int k = 0; k < 50; ++k) one.submit([&] { ++ran; return Result<void>{}; }, 10);
  auto drained = one.drain();
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().chain(), "the first failure");
  EXPECT_EQ(ran.load(), 200);
  EXPECT_FALSE(one.failed());
  one.submit([&] { ++ran; return Result<void>{}; }, 10);
  ASSERT_TRUE(one.drain());
  EXPECT_EQ(ran.load(), 201);

  // A job larger than the whole allowance still runs.
  pool.submit([&] { ran = -1; return Result<void>{}; }, 5000);
  ASSERT_TRUE(pool.drain());
  EXPECT_EQ(ran.load(), -1);
}

}  // namespace
}  // namespace corvexia::engine
