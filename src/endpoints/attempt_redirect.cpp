/*
 * Sends a browser on to the authorization URL stored under its uuid. The handler only starts the
 * lookup; the answer is written in the store's callback.
 */
#include <utility>

#include "endpoints/answer_texts.h"
#include "endpoints/endpoints.h"
#include "http/status.h"
#include "logging/process_logger.h"
#include "text/log_escape.h"

namespace quenlith::endpoints {

// Gives an attempt not meant for a browser the same result as a missing one; store failures pass
// through unchanged.
records::RetrieveResult BrowserView(records::RetrieveResult record) {
  if (!record || records::IsBrowserAttempt(*record)) return record;
  records::LogRecordNotFound(record->State);
  return records::NotFound();
}

void RedirectOIDC(http::RequestContext& context, records::Store& store) {
  const std::string_view uuid = context.Query("uuid");
  logging::Print("Received UUID: {}", text::EscapeForLog(uuid));
  store.RetrieveRecord(uuid, [&context, completion = AwaitStore(context, store)](
                                 records::RetrieveResult found) mutable {
    records::RetrieveResult record = BrowserView(std::move(found));
    if (!record) {
      context.ErrorAnswer(http::status::kInternalServerError, kRetrieveFailed);
      return completion();
    }
    context.Redirect(http::status::kFound, record->Url);
    // Comes after the redirect is written, because completion hands the request back.
    completion();
  });
}

}  // namespace quenlith::endpoints
