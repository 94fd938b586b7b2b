#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/observer.h"
#include "records/oidc_request.h"
#include "records/store.h"

// How an attempt ends, whichever flow ends it: a browser's callback, a device poll or the expiry
// of its code. Each flow decides an AttemptEnding and hands it to the one apply step below; what
// the flow then answers (a page for the browser, nothing for a poll) is its own affair.
namespace quenlith::endpoints {

/// How an ending changes its attempt's record.
struct RecordChange {
  enum class Kind {
    kNone,    // the record stays as it is
    kSave,    // `record` is saved, unless the store holds the attempt signed in by then: the
              // first sign-in stands
    kRefuse,  // the record the store holds is marked refused for `reason`, unless it is gone or
              // authenticated by then: a later failure never takes a sign-in back
  };
  Kind kind = Kind::kNone;
  /// kSave: the record as it is to be saved.
  records::OidcRequest record{};
  /// kRefuse: the reason the caller will see.
  std::string reason{};

  /// The record to save, given `current`, the record as the store holds it at the moment of the
  /// write (nullopt when it is gone); nullopt when nothing is to be saved. An ended attempt lives
  /// the store's own lifetime from its end. Pure: the store may apply it again when another save
  /// came first.
  std::optional<records::OidcRequest> ApplyTo(
      const std::optional<records::OidcRequest>& current) const;
};

/// Everything that happens to an attempt as it ends, in the order it is done.
struct AttemptEnding {
  /// Lines for the process log, written first.
  std::vector<std::string> log_lines{};
  /// The refusal counted with the log lines; nullopt when nothing is refused.
  std::optional<metrics::Refusal> refusal{};
  /// Then the record's change.
  RecordChange change{};
  /// True when a stored change counts as a sign-in.
  bool counts_sign_in = false;
};

/// The ending that refuses `attempt` for `reason`, the words the caller sees, counted as
/// `refusal`.
AttemptEnding Refused(const records::OidcRequest& attempt, std::string reason,
                      metrics::Refusal refusal);

/// How the apply step left the record.
enum class EndingStored {
  kStored,     // the change was written
  kUnchanged,  // nothing was to be written: no change, or the record was gone or kept
  kNotSaved,   // the store refused or failed the write (logged, and counted when full)
};

/// The one apply step of every flow: logs the ending's lines, counts its refusal, applies its
/// change to the record under `key` with one conditional update, logs a write that failed
/// ("Error saving record: <reason>", an address's password masked) or found no record ("UUID
/// <key> not found in cache"), counts a stored sign-in, then calls `done` on whichever thread
/// the store completes.
void ApplyEnding(records::Store& store, metrics::Observer& observer, const std::string& key,
                 AttemptEnding ending, std::move_only_function<void(EndingStored)> done);

}  // namespace quenlith::endpoints
