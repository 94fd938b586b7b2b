#include "endpoints/identity_judge.h"

#include <array>
#include <string>
#include <utility>

#include "endpoints/endpoints.h"
#include "http/status.h"
#include "identity/sign_in_rules.h"
#include "oauth/oidc_params.h"
#include "oauth/state.h"

namespace quenlith::endpoints {

namespace {

constexpr std::string_view kTooLarge = "the token answer is too large";

// The provider's `error` value as far as RFC 6749 allows its characters (%x20-21, %x23-5B,
// %x5D-7E), shortened: it is shown to the browser, the caller and the log.
std::string ProviderErrorText(std::string_view error) {
  constexpr std::size_t kMostShown = 64;
  std::string shown;
  for (const char c : error.substr(0, kMostShown)) {
    const bool allowed = c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
    shown.push_back(allowed ? c : '?');
  }
  return shown;
}

}  // namespace

IdentityJudge::IdentityJudge(std::shared_ptr<identity::IdentityVerifier> verifier,
                             std::shared_ptr<const Clock> clock)
    : verifier_(std::move(verifier)), clock_(std::move(clock)) {
  const identity::SignInSettings& sign_in = verifier_->settings().sign_in;
  const std::array<const std::string*, 3> values{&sign_in.max_age, &sign_in.acr_values,
                                                 &sign_in.prompt};
  const auto names = oauth::StepUpParameterNames();
  for (std::size_t i = 0; i < values.size() && i < names.size(); ++i) {
    if (!values[i]->empty()) added_names_.push_back(names[i]);
  }
}

Result<AttemptTerms> IdentityJudge::TermsOfAttempt(std::string_view requested_user) {
  // As unguessable as the state: it binds the ID token to this attempt.
  auto nonce = oauth::GenerateState(oauth::kStateBytes);
  if (!nonce) return Fail("Failed to generate nonce");
  const identity::SignInSettings& sign_in = verifier_->settings().sign_in;
  return AttemptTerms{.scope = verifier_->settings().scope,
                      .nonce = std::move(*nonce),
                      .requested_user = std::string(requested_user),
                      .max_age = sign_in.max_age,
                      .acr_values = sign_in.acr_values,
                      .prompt = sign_in.prompt};
}

std::optional<Judgement> IdentityJudge::JudgeBeforeExchange(std::string_view code,
                                                            std::string_view error) const {
  // The provider sent the browser back without a sign-in: nothing to exchange.
  if (!code.empty() || error.empty()) return std::nullopt;
  return Judgement{.kind = Judgement::Kind::kProviderError, .reason = ProviderErrorText(error)};
}

std::size_t IdentityJudge::TokenAnswerLimit() const { return kProviderAnswerLimit; }

void IdentityJudge::Judge(const token_exchange::TokenResult& result,
                          const records::OidcRequest& attempt,
                          std::function<void(Judgement)> done) {
  if (!result || result->status != http::status::kOk) {
    return done(Judgement{.kind = Judgement::Kind::kRefusedExchangeFailed, .exchange = result});
  }
  if (result->body_truncated) {
    return done(Judgement{.kind = Judgement::Kind::kUnverified, .reason = std::string(kTooLarge)});
  }
  // A browser's attempt is bound by its nonce. The other flows' codes are redeemed by the service's
  // own requests alone, and a callback never reaches their attempts.
  identity::AttemptIdentity asked{.client_id = attempt.ClientID,
                                  .nonce = attempt.Nonce,
                                  .binding = records::IsBrowserAttempt(attempt)
                                                 ? identity::TokenBinding::kNonce
                                                 : identity::TokenBinding::kDeviceCode,
                                  .requested_user = attempt.RequestedUser};
  verifier_->Check(result->body, std::move(asked),
                   [verifier = verifier_, clock = clock_,
                    done = std::move(done)](identity::IdentityOutcome outcome) {
                     if (outcome) {
                       // The rules speak last: they judge who is proven, never an unproven claim.
                       if (auto refused = identity::RuleRefusal(
                               *outcome, verifier->settings().sign_in.rules, clock->Now())) {
                         return done(Judgement{.kind = Judgement::Kind::kNotAllowed,
                                               .reason = std::string(*refused)});
                       }
                       return done(Judgement{.kind = Judgement::Kind::kAccepted,
                                             .identity = std::move(*outcome)});
                     }
                     const bool different_user =
                         outcome.error().kind == identity::IdentityRefusal::Kind::kDifferentUser;
                     done(Judgement{.kind = different_user ? Judgement::Kind::kDifferentUser
                                                           : Judgement::Kind::kUnverified,
                                    .reason = std::move(outcome.error().reason)});
                   });
}

}  // namespace quenlith::endpoints
