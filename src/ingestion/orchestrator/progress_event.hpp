// The progress event: the JSON object the progress stream sends for one state of a paper's
// progress record, and its one-line text form.
#pragma once

#include <boost/json/object.hpp>

#include <string>

namespace rag {

//! The event of a progress record. `paper` is the paper record, read for chunk_count when the
//! stage is "done" (may be null); server_ts is the server's clock in seconds since the epoch.
boost::json::object build_progress_event(const std::string& paper_id, const boost::json::object& record,
                                         const boost::json::object* paper, double server_ts);

//! The event as one line of JSON: ", " and ": " separators, non-ASCII written as itself.
std::string progress_event_json(const boost::json::object& event);

}  // namespace rag
