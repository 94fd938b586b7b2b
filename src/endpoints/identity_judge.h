#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "endpoints/sign_in_judge.h"
#include "identity/identity_check.h"

namespace quenlith::endpoints {

/// Accepts a sign-in only when the token answer's identity checks out with `verifier` and the
/// sign-in rules of its settings allow it. A new attempt asks for the verifier's scope with a
/// fresh nonce and the settings' step-up parameters, and keeps the user the caller named; a
/// callback that carries the provider's error, a failed exchange, a failed check and a rule's
/// refusal each refuse the attempt.
class IdentityJudge final : public SignInJudge {
 public:
  /// `clock` tells the time by which `auth_time` is judged.
  explicit IdentityJudge(std::shared_ptr<identity::IdentityVerifier> verifier,
                         std::shared_ptr<const Clock> clock = SystemClock());

  /// Fails with "Failed to generate nonce" when no random bytes can be had.
  [[nodiscard]] Result<AttemptTerms> TermsOfAttempt(std::string_view requested_user) override;
  /// kProviderError, with the error shortened to what may be shown, when the callback carries an
  /// `error` and no `code`; nullopt otherwise.
  std::optional<Judgement> JudgeBeforeExchange(std::string_view code,
                                               std::string_view error) const override;
  /// kProviderAnswerLimit: the ID token is read from the answer.
  std::size_t TokenAnswerLimit() const override;
  /// The step-up parameters the settings send.
  std::span<const std::string_view> AddedParameterNames() const override { return added_names_; }
  /// kRefusedExchangeFailed for an exchange without a 200 answer, kUnverified for an answer cut
  /// at the limit, else the verifier's outcome, then kNotAllowed for a refusal of the rules.
  void Judge(const token_exchange::TokenResult& result, const records::OidcRequest& attempt,
             std::function<void(Judgement)> done) override;

 private:
  const std::shared_ptr<identity::IdentityVerifier> verifier_;
  const std::shared_ptr<const Clock> clock_;
  std::vector<std::string_view> added_names_;
};

}  // namespace quenlith::endpoints
