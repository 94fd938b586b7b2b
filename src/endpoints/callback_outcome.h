#pragma once

#include <optional>
#include <string>
#include <vector>

#include "endpoints/sign_in_judge.h"
#include "records/oidc_request.h"
#include "token_exchange/token_client.h"

namespace quenlith::endpoints {

/// What the browser is told at the end of a callback.
struct CallbackAnswer {
  int status = 0;
  std::string content_type{};
  std::string body{};

  friend bool operator==(const CallbackAnswer&, const CallbackAnswer&) = default;
};

/// How a callback changes its attempt's record.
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
  /// write (nullopt when it is gone); nullopt when nothing is to be saved. Pure: the store may
  /// apply it again when another save came first.
  std::optional<records::OidcRequest> ApplyTo(
      const std::optional<records::OidcRequest>& current) const;
};

/// Everything a judged callback does, in the order it is done.
struct CallbackOutcome {
  /// Lines for the process log, written as soon as the judgement is in.
  std::vector<std::string> log_lines{};
  /// The refusal's label in the metrics, counted with the log lines; empty when nothing is
  /// refused.
  std::string refusal_label{};
  /// Then the record's change.
  RecordChange change{};
  /// Then the answer, once the change is stored (or found needless).
  CallbackAnswer answer{};
  /// The answer instead when the changed record cannot be saved; nullopt: `answer` still.
  std::optional<CallbackAnswer> answer_when_unsaved{};
  /// True when a stored change counts as a sign-in in the metrics.
  bool counts_sign_in = false;
};

/// The answer to a token request that failed, as the browser has always seen it: 500 when no
/// request could be built or the answer's body could not be read, 502 with the details when
/// nothing was answered or the endpoint answered another status than 200.
CallbackAnswer FailedExchangeAnswer(const token_exchange::TokenResult& result);

/// What the callback of `attempt` (its record as read when the callback began) does with
/// `judgement`. Pure: reaches neither store nor clock.
CallbackOutcome DecideCallback(const Judgement& judgement, const records::OidcRequest& attempt);

}  // namespace quenlith::endpoints
