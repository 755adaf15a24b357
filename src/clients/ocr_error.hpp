// The failure of the cloud OCR channel that callers receive, with a message and an error code.
#pragma once

#include "pipeline_types/errors.hpp"

namespace rag::clients {

class OcrError : public PipelineError {
 public:
  using PipelineError::PipelineError;
};

}  // namespace rag::clients
