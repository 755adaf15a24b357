/*
 * Serves the backup request over HTTP: it turns the JSON body into a BackupRequest, has
 * LibraryBackup do the copying away from the event loop, and answers with the manifest plus the
 * duration and size. A refusal by the library becomes a 409 whose detail is the refusal's own
 * message. Registration adds the documentation schemas first, then the route with its body rules
 * and described answers. The body rules, the handler and the schemas name the same fields
 * separately, so a changed field has to be changed in each of them.
 */
#include "api/backup_routes.hpp"

#include "api/route_components.hpp"
#include "base/async.hpp"
#include "library/library_backup.hpp"

namespace rag::api {

namespace json = boost::json;
using boost::asio::awaitable;
using http::FieldType;

namespace {

// The components come by value, so the coroutine frame owns them across the suspension. The
// request is only a reference, and everything needed from it is copied into a BackupRequest before
// the first co_await.
awaitable<http::Response> post_backup(BackupComponents c, http::Request& req) {
  auto backup = required(c.backup, "rag_backup is not available");
  // at() throws on a missing key, even for the two optional flags, so this relies on the route's
  // json_body having checked the types and filled in absent flags before the handler runs.
  const BackupRequest request{.dest = std::string(req.json.at("dest").as_string()),
                              .uploads = req.json.at("uploads").as_bool(),
                              .caches = req.json.at("caches").as_bool()};
  // Both results are declared outside the try block because they are read after it. Past the check
  // of refused, summary holds a value: any exception other than BackupRefused has already left the
  // coroutine.
  std::optional<BackupSummary> summary;
  std::optional<std::string> refused;
  try {
    // The copy reads and writes files for as long as the library is large: off the event loop.
    summary = co_await run_blocking([backup, request] { return backup->take(request); });
  } catch (const BackupRefused& e) {
    // The text is copied, since what() points into an exception that ends with this handler.
    refused = e.what();
  }
  if (refused) throw http::HttpError(409, *refused);
  // The answer is the manifest's own JSON with two more keys, so a field added to to_json()
  // reaches clients at once and belongs in the BackupSummary schema too.
  json::object answer = summary->manifest.to_json();
  answer["seconds"] = summary->seconds;
  // The cast fixes the JSON number as a signed 64-bit integer, whatever integer type the summary
  // counts in.
  answer["bytes"] = static_cast<std::int64_t>(summary->bytes);
  co_return http::Response::json(answer);
}

void add_backup_schemas(http::Router& router) {
  using http::typed;
  router.add_schema("BackupFile",
                    http::object_schema("One copied file",
                                        {{"path", typed("string", "Its path inside the backup")},
                                         {"bytes", typed("integer")},
                                         {"sha256", typed("string", "SHA-256 of its bytes, hexadecimal")}},
                                        {"path", "bytes", "sha256"}));
  // The last list names the required fields, here all of them. embedding_dim is required yet may
  // be null, so clients find the key present even when there is no length to report.
  router.add_schema("BackupSummary",
                    http::object_schema(
                        "The manifest of the backup taken, with its duration and size",
                        {{"format", typed("integer", "The manifest's format, 1")},
                         {"service_version", typed("string")},
                         {"created_at", typed("string", "When the copy began, UTC")},
                         {"embedding_model", typed("string", "The model the copied vectors come from")},
                         {"embedding_dim", {{"type", json::array{"integer", "null"}}, {"description", "Their length"}}},
                         {"uploads", typed("boolean", "The uploads were copied")},
                         {"caches", typed("boolean", "The stores of model answers were copied")},
                         {"writes_held_seconds", typed("number", "How long imports, deletes and other writes waited")},
                         {"files", {{"type", "array"}, {"items", http::schema_ref("BackupFile")}}},
                         {"seconds", typed("number", "The whole backup")},
                         {"bytes", typed("integer", "The bytes of every file copied")}},
                        {"format", "service_version", "created_at", "embedding_model", "embedding_dim", "uploads",
                         "caches", "writes_held_seconds", "files", "seconds", "bytes"}));
}

}  // namespace

void add_backup_routes(http::Router& router, const BackupComponents& components) {
  add_backup_schemas(router);
  // The reference matters: name, json_body and doc are set on the route held by the router, and a
  // plain auto would set them on a copy.
  auto& backup = router.post("/api/internal/backup", with_components(components, post_backup));
  backup.name = "post_backup";
  // Only dest must be sent.
  backup.json_body = http::Schema{{"dest", FieldType::kString, true},
                                  {"uploads", FieldType::kBoolean, false, false, false},
                                  {"caches", FieldType::kBoolean, false, false, false}};
  backup.doc = {.summary = "Back up the library",
                .description =
                    "Copies the library into dest, an absolute directory of the server that does not exist or is "
                    "empty, outside the data directory: the metadata database, the vector store and the keyword "
                    "index as they stand at one moment (writes wait while they are copied, searches go on), with "
                    "the uploads and the stores of model answers when asked, and last a manifest.json listing "
                    "each file's size and SHA-256. A backup without the manifest is incomplete.",
                .request_schema = "BackupRequest",
                .answers = {http::json_answer(200, "The backup is complete", "BackupSummary"),
                            http::error_answer(409,
                                               "The destination is not absolute, not empty or inside the library, or "
                                               "another backup runs; detail says which"),
                            http::internal_error_answer()}};
}

}  // namespace rag::api
