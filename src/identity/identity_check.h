#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "identity/groups.h"
#include "identity/id_token.h"
#include "identity/provider_keys.h"
#include "identity/settings.h"

namespace quenlith::identity {

/// What an attempt asked for, as its record keeps it.
struct AttemptIdentity {
  std::string client_id;
  std::string nonce;
  /// kDeviceCode for a device sign-in, whose token carries no nonce.
  TokenBinding binding = TokenBinding::kNonce;
  /// The caller's `user`; empty when none was given.
  std::string requested_user;
};

/// Who signed in, and how.
struct Identity {
  std::string subject{};
  /// The identity claim, as the provider sent it.
  std::string user{};
  /// The groups claim, from the ID token or else the userinfo answer; nullopt when
  /// OIDC_GROUPS_CLAIM is unset.
  std::optional<GroupsClaim> groups{};
  /// The ID token's auth_time; nullopt when it has none.
  std::optional<std::chrono::system_clock::time_point> auth_time{};
  /// The ID token's acr; empty when it has none.
  std::string acr{};
};

/// Why a sign-in was not accepted.
struct IdentityRefusal {
  enum class Kind {
    kUnverified,     // the token answer, the ID token or the provider's documents failed
    kDifferentUser,  // verified, but the identity claim is not the user the caller named
  };
  Kind kind;
  /// Short, in general words; never token content.
  std::string reason;
};

using IdentityOutcome = std::expected<Identity, IdentityRefusal>;

/// Reads a JWKS document and verifies ID tokens: ParseKeySet and VerifyIdToken, or stand-ins.
struct TokenChecks {
  KeySetParser parse_keys;
  std::function<std::expected<VerifiedIdToken, TokenRefusal>(std::string_view, const KeySet&,
                                                             const TokenExpectations&)>
      verify;
};

/// The refusal text when the provider gave the user claim of `settings` neither in the ID token
/// nor from its userinfo endpoint: it names the claim, and the setting that fixes it
/// (OIDC_EXTRA_SCOPES when the claim's scope was not asked for, else the provider's release of
/// that scope) or OIDC_USER_CLAIM.
std::string MissingClaimReason(const IdentitySettings& settings);

/// Checks who signed in from a token answer: the ID token against the provider's keys (fetched
/// again once for an unknown key), the identity claim and the groups claim from the token or
/// else from the userinfo endpoint (one fetch for both), and the user the caller named. Safe for
/// concurrent use; hold it by shared_ptr, since checks in flight keep it alive.
class IdentityVerifier : public std::enable_shared_from_this<IdentityVerifier> {
 public:
  IdentityVerifier(IdentitySettings settings, Fetch fetch, TokenChecks checks,
                   std::shared_ptr<const Clock> clock);

  const IdentitySettings& settings() const { return settings_; }

  /// The provider's discovered view (fetched as Check fetches it), for the endpoints it names;
  /// `done` is called once, on any thread, possibly before Endpoints returns.
  void Endpoints(std::function<void(Result<ProviderView>)> done);

  /// Checks the body of a 200 token answer for `attempt`; `done` is called once, on any thread,
  /// possibly before Check returns.
  void Check(std::string_view token_answer, AttemptIdentity attempt,
             std::function<void(IdentityOutcome)> done);

 private:
  struct Run;

  void Verify(const std::shared_ptr<Run>& run, const ProviderView& view, bool refreshed);
  void Identify(const std::shared_ptr<Run>& run, VerifiedIdToken token, const ProviderView& view);
  void Conclude(const std::shared_ptr<Run>& run, Identity identity);

  const IdentitySettings settings_;
  const Fetch fetch_;
  const TokenChecks checks_;
  const std::shared_ptr<const Clock> clock_;  // wall: token times; steady: fetch rate limits
  const std::shared_ptr<ProviderKeys> keys_;
};

}  // namespace quenlith::identity
