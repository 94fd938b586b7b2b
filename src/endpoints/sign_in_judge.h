#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "identity/identity_check.h"
#include "records/oidc_request.h"
#include "token_exchange/token_client.h"

namespace quenlith::endpoints {

/// What a judge adds to a new attempt: to its authorization request and to its record.
struct AttemptTerms {
  /// The authorization request's scope in place of the default one; empty keeps the default.
  std::string scope{};
  /// Sent as the authorization request's `nonce` and kept in the record; empty: none.
  std::string nonce{};
  /// The user the caller named, kept in the record for the judge; empty: none.
  std::string requested_user{};
  /// Sent as the authorization request's `max_age`, `acr_values` and `prompt`; empty: not sent.
  std::string max_age{};
  std::string acr_values{};
  std::string prompt{};
};

/// A judge's verdict on one callback.
struct Judgement {
  enum class Kind {
    kAccepted,               // the sign-in counts
    kExchangeFailed,         // the token request failed; the attempt stays as it was
    kRefusedExchangeFailed,  // the token request failed; the attempt is refused for it
    kProviderError,          // the provider sent the browser back with an error, not a code
    kUnverified,             // the token answer, its ID token or the provider's documents failed
    kDifferentUser,          // verified, but not the user the caller named
    kNotAllowed,             // verified, but refused by who may sign in, or how
  };
  Kind kind = Kind::kAccepted;
  /// kAccepted after identity verification: who signed in; nullopt when nobody was verified.
  std::optional<identity::Identity> identity{};
  /// kProviderError: the provider's error as it may be shown; kUnverified, kDifferentUser,
  /// kNotAllowed: why, in general words.
  std::string reason{};
  /// kExchangeFailed, kRefusedExchangeFailed: how the token request ended.
  token_exchange::TokenResult exchange{};
};

/// How a sign-in is judged: what a new attempt asks of the provider and keeps, and whether a
/// callback's token answer signs the attempt in. Chosen once at start-up; safe for concurrent use.
class SignInJudge {
 public:
  virtual ~SignInJudge() = default;

  /// The terms of a new attempt; `requested_user` is the caller's `user` parameter (empty when
  /// none). Fails with the error text the caller is answered with (status 500).
  [[nodiscard]] virtual Result<AttemptTerms> TermsOfAttempt(std::string_view requested_user) = 0;

  /// The judgement of a callback from its parameters alone, before any exchange (a `code` or the
  /// provider's `error`); nullopt when the code is to be exchanged.
  virtual std::optional<Judgement> JudgeBeforeExchange(std::string_view code,
                                                       std::string_view error) const = 0;

  /// Names of the parameters the judge's terms add to the authorization request beyond those
  /// of oauth::oidcParams; a caller's `url` may not carry them in its query.
  virtual std::span<const std::string_view> AddedParameterNames() const { return {}; }

  /// Bytes of an accepted token answer's body the judge reads; 0 when it reads none.
  virtual std::size_t TokenAnswerLimit() const = 0;

  /// Judges the finished exchange of `attempt`'s code. `done` is called exactly once, on any
  /// thread, possibly before Judge returns.
  virtual void Judge(const token_exchange::TokenResult& result, const records::OidcRequest& attempt,
                     std::function<void(Judgement)> done) = 0;
};

}  // namespace quenlith::endpoints
