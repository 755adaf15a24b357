// Test fixture: the tokenizer state starts unsettled and no rank file is configured, so counts
// use the character estimate unless a test installs a rank file itself.
#pragma once

#include "ingestion/chunker/token_counter.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace rag::test {

class EstimateTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_tokenizer_state(); }
  void TearDown() override { reset_tokenizer_state(); }

 private:
  ScopedEnv no_ranks_{"RAG_TOKENIZER_RANKS", ""};  // set but empty: no rank file
};

}  // namespace rag::test
