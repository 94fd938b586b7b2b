/*
 * Builds the failures that stores report and checks a record before it is written. Each failure
 * pairs a kind with its text, so a caller can branch on the kind without comparing texts.
 */
#include "records/store.h"

#include "logging/process_logger.h"
#include "text/log_escape.h"

namespace quenlith::records {
namespace {

std::unexpected<StoreFailure> Failure(StoreFailure::Kind kind, std::string_view message) {
  return std::unexpected(StoreFailure{.kind = kind, .message = std::string(message)});
}

}  // namespace

void LogRecordNotFound(std::string_view key) {
  std::string escaped;
  logging::Print("UUID {} not found in cache", text::ForLog(key, escaped));
}

std::unexpected<StoreFailure> NotFound() {
  return Failure(StoreFailure::Kind::kNotFound, kRecordNotFound);
}

std::unexpected<StoreFailure> Unavailable() {
  return Failure(StoreFailure::Kind::kUnavailable, kStoreUnavailable);
}

std::unexpected<StoreFailure> Full() {
  return Failure(StoreFailure::Kind::kFull, kCapacityMessage);
}

StoreResult<void> CheckSavable(const OidcRequest& request) {
  if (!validOidcRequest(request)) {
    return Failure(StoreFailure::Kind::kInvalid, "Invalid record: " + FormatRecord(request));
  }
  return {};
}

StoreResult<void> CheckUpdatable(std::string_view key, const OidcRequest& changed) {
  if (auto savable = CheckSavable(changed); !savable) return savable;
  // Records are keyed by their State, so a changed State would no longer match the key the update
  // was asked for. An incomplete record has already been refused above, with the plainer message.
  if (changed.State != key) {
    return Failure(StoreFailure::Kind::kInvalid,
                   "Invalid record: an update changed its key: " + FormatRecord(changed));
  }
  return {};
}

}  // namespace quenlith::records
