#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "endpoints/sign_in_judge.h"

namespace quenlith::endpoints {

/// Accepts a sign-in when the token endpoint accepts the code (status 200), without reading its
/// answer. A new attempt gets the default scope and no nonce, and keeps no user; a failed
/// exchange leaves the attempt as it was, so the browser may try again.
class TokenEndpointJudge final : public SignInJudge {
 public:
  /// Never fails: the terms are empty.
  [[nodiscard]] Result<AttemptTerms> TermsOfAttempt(std::string_view requested_user) override;
  /// Always nullopt: every callback's code is exchanged, whatever else it carries.
  std::optional<Judgement> JudgeBeforeExchange(std::string_view code,
                                               std::string_view error) const override;
  /// 0: the answer's body is not read.
  std::size_t TokenAnswerLimit() const override { return 0; }
  /// kAccepted for a 200 answer, kExchangeFailed otherwise; `done` runs before Judge returns.
  void Judge(const token_exchange::TokenResult& result, const records::OidcRequest& attempt,
             std::function<void(Judgement)> done) override;
};

}  // namespace quenlith::endpoints
