#include "endpoints/endpoints.h"
#include "http/status.h"
#include "logging/process_logger.h"

namespace quenlith::endpoints {

void CheckStatus(http::RequestContext& context, records::Store& store) {
  store.RetrieveRecord(context.Query("uuid"), [&context, completion = AwaitStore(context, store)](
                                                  records::RetrieveResult record) mutable {
    if (!record && record.error().kind != records::StoreFailure::Kind::kNotFound) {
      // The store could not say whether the record exists: not a 404, which a caller would take
      // for an expired login. The store has logged the outage.
      context.ErrorAnswer(http::status::kInternalServerError, "Failed to retrieve URL");
      return completion();
    }
    if (!record) {
      logging::Print("{}", record.error().message);
      context.ErrorAnswer(http::status::kNotFound, "Record missing");
      return completion();
    }
    if (record->Authenticated && !record->Subject.empty()) {
      context.Json(
          http::status::kOk,
          {{"authenticated", true}, {"subject", record->Subject}, {"user", record->IdentityUser}});
    } else if (!record->Authenticated && !record->Refused.empty()) {
      context.Json(http::status::kOk, {{"authenticated", false}, {"refused", record->Refused}});
    } else {
      context.Json(http::status::kOk, {{"authenticated", record->Authenticated}});
    }
    completion();
  });
}

}  // namespace quenlith::endpoints
