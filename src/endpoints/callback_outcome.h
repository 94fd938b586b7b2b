#pragma once

#include <optional>
#include <string>
#include <vector>

#include "endpoints/attempt_ending.h"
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

/// Everything a judged callback does: what happens to the attempt, then the browser's answer.
struct CallbackOutcome {
  /// What happens to the attempt (the apply step).
  AttemptEnding ending{};
  /// Then the answer, once the change is stored (or found needless).
  CallbackAnswer answer{};
  /// The answer instead when the changed record cannot be saved; nullopt: `answer` still.
  std::optional<CallbackAnswer> answer_when_unsaved{};
};

/// The answer to a token request that failed, as the browser has always seen it: 500 when no
/// request could be built or the answer's body could not be read, 502 with the details when
/// nothing was answered or the endpoint answered another status than 200.
CallbackAnswer FailedExchangeAnswer(const token_exchange::TokenResult& result);

/// What `judgement` does to `attempt` (its record as read when the flow last read it), whichever
/// flow asked for it. Pure: reaches neither store nor clock.
AttemptEnding DecideEnding(const Judgement& judgement, const records::OidcRequest& attempt);

/// What the callback of `attempt` does with `judgement`: DecideEnding, and the browser's answer.
/// Pure: reaches neither store nor clock.
CallbackOutcome DecideCallback(const Judgement& judgement, const records::OidcRequest& attempt);

/// The refusal reason of an attempt whose token request failed.
inline constexpr std::string_view kTokenRequestFailed = "the token request failed";

}  // namespace quenlith::endpoints
