/*
 * Carries out the end of a sign-in attempt. ApplyEnding logs and counts the ending at once, then
 * has the store run ApplyTo on the record it holds at that moment. Whether the record still
 * accepts the change is thus decided inside the update, so a late refusal cannot overwrite a
 * sign-in stored meanwhile.
 */
#include "endpoints/attempt_ending.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "endpoints/answer_texts.h"
#include "endpoints/endpoints.h"
#include "logging/process_logger.h"
#include "text/log_escape.h"

namespace quenlith::endpoints {

std::optional<records::OidcRequest> RecordChange::ApplyTo(
    const std::optional<records::OidcRequest>& current) const {
  std::optional<records::OidcRequest> ended;
  switch (kind) {
    case Kind::kNone:
      return std::nullopt;
    case Kind::kSave:
      // A sign-in already stored is kept whole (its lifetime renewed): who signed in first is
      // what a caller may already have seen.
      ended = current && current->Authenticated ? current : record;
      break;
    case Kind::kRefuse:
      if (!current || current->Authenticated) return std::nullopt;
      // Starts from the stored record, so a refusal changes the reason and lifetime and keeps the
      // other fields.
      ended = current;
      ended->Refused = reason;
      break;
  }
  ended->LifetimeSeconds = 0;
  return ended;
}

// Initializers run in the order written, so the log line reads `reason` before the last one moves
// it away.
AttemptEnding Refused(const records::OidcRequest& attempt, std::string reason,
                      metrics::Refusal refusal) {
  return AttemptEnding{
      .log_lines = {fmt::format("Login refused for UUID: {}: {}", text::EscapeForLog(attempt.State),
                                text::EscapeForLog(reason))},
      .refusal = refusal,
      .change = {.kind = RecordChange::Kind::kRefuse, .reason = std::move(reason)},
  };
}

void ApplyEnding(records::Store& store, metrics::Observer& observer, const std::string& key,
                 AttemptEnding ending, std::move_only_function<void(EndingStored)> done) {
  for (const std::string& line : ending.log_lines) logging::Print("{}", line);
  if (ending.refusal) observer.LoginRefused(*ending.refusal);
  if (ending.change.kind == RecordChange::Kind::kNone) return done(EndingStored::kUnchanged);
  // The store may run the update more than once, so the change is shared as const and nothing is
  // moved out of it.
  auto change = std::make_shared<const RecordChange>(std::move(ending.change));
  store.UpdateRecord(
      key,
      [change](const std::optional<records::OidcRequest>& current) {
        return change->ApplyTo(current);
      },
      [&observer, key, counts_sign_in = ending.counts_sign_in,
       done = std::move(done)](records::UpdateResult updated) mutable {
        if (!updated) {
          LogSaveFailure(updated.error());
          CountFullStore(observer, updated.error());
          return done(EndingStored::kNotSaved);
        }
        if (*updated == records::Updated::kNoneHeld) {
          records::LogRecordNotFound(key);
        }
        // A record that was gone or kept ends here, before the sign-in is counted.
        if (*updated != records::Updated::kStored) return done(EndingStored::kUnchanged);
        if (counts_sign_in) observer.LoginAuthenticated();
        done(EndingStored::kStored);
      });
}

}  // namespace quenlith::endpoints
