#include <string>

#include "endpoints/answer_texts.h"
#include "endpoints/endpoints.h"
#include "http/json_writer.h"
#include "http/request_context.h"
#include "http/status.h"
#include "logging/process_logger.h"

namespace quenlith::endpoints {

namespace {

// `object` with the member "groups" after the others, the groups in the claim's order: the
// answer leads with what every caller reads, and the list, which may be long, ends it.
std::string WithGroups(const http::JsonObject& object, const std::vector<std::string>& groups) {
  std::string body = http::WriteJson(object);
  body.pop_back();
  body += R"(,"groups":[)";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) body.push_back(',');
    http::AppendJsonString(body, groups[i]);
  }
  body += "]}";
  return body;
}

}  // namespace

void CheckStatus(http::RequestContext& context, records::Store& store) {
  store.RetrieveRecord(context.Query("uuid"), [&context, completion = AwaitStore(context, store)](
                                                  records::RetrieveResult record) mutable {
    if (!record && record.error().kind != records::StoreFailure::Kind::kNotFound) {
      // The store could not say whether the record exists: not a 404, which a caller would take
      // for an expired login. The store has logged the outage.
      context.ErrorAnswer(http::status::kInternalServerError, kRetrieveFailed);
      return completion();
    }
    if (!record) {
      logging::Print("{}", record.error().message);
      context.ErrorAnswer(http::status::kNotFound, "Record missing");
      return completion();
    }
    if (record->Authenticated && !record->Subject.empty()) {
      const http::JsonObject identity{
          {"authenticated", true}, {"subject", record->Subject}, {"user", record->IdentityUser}};
      if (record->GroupsReported) {
        context.Data(http::status::kOk, http::kJsonContentType,
                     WithGroups(identity, record->Groups));
      } else {
        context.Json(http::status::kOk, identity);
      }
    } else if (!record->Authenticated && !record->Refused.empty()) {
      context.Json(http::status::kOk, {{"authenticated", false}, {"refused", record->Refused}});
    } else {
      context.Json(http::status::kOk, {{"authenticated", record->Authenticated}});
    }
    completion();
  });
}

}  // namespace quenlith::endpoints
