// Follows one paper's import through its progress stream (GET /api/import/{paper_id}/progress):
// hands on every progress event and returns how the import ended.
#pragma once

#include "cli/async_service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <string>

namespace rag::cli {

struct ImportEnd {
  std::string stage;               //!< "done" or "failed"
  boost::json::object last_event;  //!< the last progress event received (empty when none came)
};

//! Reads the stream until its "import_complete" event; every progress event goes to on_event.
//! When the import failed in a way the service retries once by itself (a retryable error code),
//! the retry is followed too, so the end returned is the import's end for good. The retry is
//! recognised by a working stage, or by a failure written well after the first one; when
//! neither shows within a few seconds, the first failure stands. A stream that ends early is
//! opened again (from the last event id) while the service answers; throws ServiceUnreachable
//! when it no longer does, std::runtime_error on another answer than 200.
boost::asio::awaitable<ImportEnd> follow_import(AsyncService& service, std::string paper_id,
                                                std::function<void(const boost::json::object&)> on_event);

}  // namespace rag::cli
