#include "pipeline_types/errors.hpp"

#include "support/error_code_print.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace rag {
namespace {

// The stored texts and dispositions are what clients see and what decides an automatic retry.
TEST(ErrorCodes, TextsAndDispositionsAreFixed) {
  struct Case {
    ErrorCode code;
    const char* text;
    bool retryable;
    bool needs_config;
  };
  const Case cases[] = {
      {ErrorCode::kParseLocalFailed, "parse_local_failed", true, false},
      {ErrorCode::kParseLocalUnsupported, "parse_local_unsupported", false, true},
      {ErrorCode::kOcrNotConfigured, "ocr_not_configured", false, true},
      {ErrorCode::kOcrInvalidKey, "ocr_invalid_key", false, true},
      {ErrorCode::kOcrPageFailed, "ocr_page_failed", true, false},
      {ErrorCode::kEmbeddingNotConfigured, "embedding_not_configured", false, true},
      {ErrorCode::kLimitExceeded, "limit_exceeded", false, false},
      {ErrorCode::kNoTextExtracted, "no_text_extracted", false, false},
      {ErrorCode::kStorageFull, "storage_full", false, false},
  };
  ASSERT_EQ(std::size(cases), ERROR_CODES.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_code_text(c.code), c.text);
    EXPECT_EQ(parse_error_code(c.text), c.code);
    EXPECT_EQ(disposition_for(c.code).retryable, c.retryable);
    EXPECT_EQ(disposition_for(c.code).needs_config, c.needs_config);
    EXPECT_EQ(disposition_for_text(c.text).retryable, c.retryable);
    EXPECT_EQ(disposition_for_text(c.text).needs_config, c.needs_config);
  }
}

// Texts that name no code (empty, a failure's own words, ragctl's codes for files it never
// imported, another spelling) are retryable and need no configuration, like a failure without a code.
TEST(ErrorCodes, UnknownTextsAndMissingCodesAreRetryable) {
  for (const char* text : {"", "timeout", "file_not_found", "OCR_PAGE_FAILED", "ocr_page_failed "}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_error_code(text), std::nullopt);
    EXPECT_TRUE(disposition_for_text(text).retryable);
    EXPECT_FALSE(disposition_for_text(text).needs_config);
  }
  EXPECT_TRUE(disposition_for(std::nullopt).retryable);
  EXPECT_FALSE(disposition_for(std::nullopt).needs_config);
  EXPECT_EQ(error_code_text(std::optional<ErrorCode>()), std::nullopt);
}

TEST(ErrorCodes, OnlyCodedFailuresHaveACode) {
  EXPECT_EQ(error_code_of(PipelineError("no code")), std::nullopt);
  EXPECT_EQ(error_code_of(PipelineError("coded", ErrorCode::kOcrPageFailed)), ErrorCode::kOcrPageFailed);
  EXPECT_EQ(error_code_of(StageConfigError("coded", ErrorCode::kEmbeddingNotConfigured)),
            ErrorCode::kEmbeddingNotConfigured);
  EXPECT_EQ(error_code_of(std::runtime_error("plain")), std::nullopt);
}

}  // namespace
}  // namespace rag
