/*
 * Checks the retry arithmetic without a client or server; attempts are numbered from 0.
 */
#include "clients/retry_policy.hpp"

#include <gtest/gtest.h>

namespace rag::clients {
namespace {

// Without jitter the waits are exactly base × 2^attempt (the OCR client's 1 s, then 2 s).
TEST(RetryPolicy, WaitsDoubleFromTheBase) {
  const RetryPolicy policy{.max_attempts = 3, .base_backoff = 1.0, .max_jitter = 0.0};
  EXPECT_EQ(policy.wait_after(0), 1.0);
  EXPECT_EQ(policy.wait_after(1), 2.0);
  EXPECT_EQ(policy.wait_after(2), 4.0);
}

TEST(RetryPolicy, JitterAddsLessThanItsUpperEnd) {
  const RetryPolicy policy{.max_attempts = 3, .base_backoff = 0.5, .max_jitter = 0.3};
  // The jitter is random, so many draws are checked. After attempt 1 the base wait is 0.5 × 2 =
  // 1.0, and less than 0.3 is added.
  for (int draw = 0; draw < 100; ++draw) {
    const double wait = policy.wait_after(1);
    EXPECT_GE(wait, 1.0);
    EXPECT_LT(wait, 1.3);
  }
}

TEST(RetryPolicy, OnlyTheFinalAttemptIsLast) {
  // Three attempts are numbered 0, 1 and 2.
  const RetryPolicy policy{.max_attempts = 3};
  EXPECT_FALSE(policy.is_last(0));
  EXPECT_FALSE(policy.is_last(1));
  EXPECT_TRUE(policy.is_last(2));
  EXPECT_TRUE(RetryPolicy{.max_attempts = 1}.is_last(0));
}

}  // namespace
}  // namespace rag::clients
