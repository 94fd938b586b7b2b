/*
 * Turns the body of a token answer into an identity or a refusal, as a chain of steps that may
 * pause for a fetch. Check parses the answer and obtains the provider's keys, Verify tests the ID
 * token, Identify gathers the user and groups, and Conclude compares the user with the one
 * requested. The attempt, the parsed answer and the callback travel through the chain in one
 * shared Run. A step that fails reports through the Run's callback and returns, so later steps can
 * rely on what earlier ones established.
 */
#include "identity/identity_check.h"

#include <fmt/format.h>

#include <utility>

#include "identity/provider_documents.h"

namespace quenlith::identity {
namespace {

constexpr std::string_view kNoIdToken = "no valid ID token in the token answer";
constexpr std::string_view kUserinfoFailed = "the user information could not be read";
constexpr std::string_view kDifferentUser = "signed in as a different user";

// Copies the text into the refusal, so a caller may pass a view of a message that is about to go
// away.
IdentityRefusal Unverified(std::string_view reason) {
  return IdentityRefusal{.kind = IdentityRefusal::Kind::kUnverified, .reason = std::string(reason)};
}

// Whether `scope` is one of the blank-separated scopes of `asked`: adding it changes nothing.
bool AskedFor(std::string_view scope, std::string_view asked) {
  return JoinScopes({asked}) == JoinScopes({asked, scope});
}

}  // namespace

// The claim and scope names go without quotes: a claim name holds no blanks, and the text
// reaches RADIUS logs through JSON, where quotes would show escaped.
std::string MissingClaimReason(const IdentitySettings& settings) {
  const std::string_view claim = settings.user_claim;
  const std::string_view scope = ScopeForClaim(claim);
  // Without a scope known for the claim, the text can't name one and leaves finding it to the
  // reader.
  if (scope.empty()) {
    return fmt::format(
        "the identity claim {} is missing: add the scope that carries it to OIDC_EXTRA_SCOPES, "
        "or choose another OIDC_USER_CLAIM",
        claim);
  }
  if (!AskedFor(scope, settings.scope)) {
    return fmt::format(
        "the identity claim {} is missing: add {} to OIDC_EXTRA_SCOPES, or choose another "
        "OIDC_USER_CLAIM",
        claim, scope);
  }
  return fmt::format(
      "the identity claim {} is missing although its scope {} was asked for: let the provider "
      "release it to this client, or choose another OIDC_USER_CLAIM",
      claim, scope);
}

// What one check needs until it ends. It is shared by pointer because the callbacks can outlive
// the call to Check, whose token_answer is just a view.
struct IdentityVerifier::Run {
  AttemptIdentity attempt;
  TokenAnswer answer;
  std::function<void(IdentityOutcome)> done;
};

// The initialiser of keys_ reads the members, since the parameters have been moved from by then.
// This relies on the header declaring keys_ last: members are initialised in declaration order,
// not in the order written here.
IdentityVerifier::IdentityVerifier(IdentitySettings settings, Fetch fetch, TokenChecks checks,
                                   std::shared_ptr<const Clock> clock)
    : settings_(std::move(settings)),
      fetch_(std::move(fetch)),
      checks_(std::move(checks)),
      clock_(std::move(clock)),
      keys_(std::make_shared<ProviderKeys>(settings_.issuer, fetch_, checks_.parse_keys, clock_)) {}

void IdentityVerifier::Check(std::string_view token_answer, AttemptIdentity attempt,
                             std::function<void(IdentityOutcome)> done) {
  // The parser's own message is dropped: a body that isn't JSON and one without an ID token are
  // refused with the same text.
  auto answer = ParseTokenAnswer(token_answer);
  if (!answer) return done(std::unexpected(Unverified(kNoIdToken)));
  auto run = std::make_shared<Run>(
      Run{.attempt = std::move(attempt), .answer = std::move(*answer), .done = std::move(done)});
  // Capturing self keeps the verifier alive until the keys arrive, even if its owner lets go of it
  // meanwhile.
  keys_->Get([self = shared_from_this(), run](Result<ProviderView> view) {
    if (!view) return run->done(std::unexpected(Unverified(view.error().message)));
    self->Verify(run, *view, false);
  });
}

void IdentityVerifier::Endpoints(std::function<void(Result<ProviderView>)> done) {
  keys_->Get(std::move(done));
}

// Runs at most twice for a Run: first with refreshed false, then with true if the token's key was
// unknown and new keys could be fetched.
void IdentityVerifier::Verify(const std::shared_ptr<Run>& run, const ProviderView& view,
                              bool refreshed) {
  // The leeway isn't set here, so the default of 60 seconds applies. The clock is read on each
  // pass, so a second pass judges the times by the moment it runs.
  auto token = checks_.verify(run->answer.id_token, view.keys,
                              TokenExpectations{.issuer = settings_.issuer,
                                                .client_id = run->attempt.client_id,
                                                .nonce = run->attempt.nonce,
                                                .binding = run->attempt.binding,
                                                .now = clock_->Now(),
                                                .groups_claim = settings_.sign_in.groups_claim});
  // Other faults would not be cured by newer keys, so they are refused at once. The refreshed flag
  // ends the loop: a key still unknown on the second pass falls through to the refusal below.
  if (!token && token.error().fault == TokenFault::kUnknownKey && !refreshed) {
    // Copied because token is gone when the callback runs. If the refresh fails, this first reason
    // is reported, not the fetch error.
    std::string reason = token.error().reason;
    return keys_->Refresh(view.keys,
                          [self = shared_from_this(), run, reason](Result<ProviderView> fresh) {
                            if (!fresh) return run->done(std::unexpected(Unverified(reason)));
                            self->Verify(run, *fresh, true);
                          });
  }
  if (!token) return run->done(std::unexpected(Unverified(token.error().reason)));
  Identify(run, std::move(*token), view);
}

// Takes what it can from the token and asks the userinfo endpoint for the rest. A missing user
// claim ends in a refusal, while groups that neither source has are passed on as kAbsent.
void IdentityVerifier::Identify(const std::shared_ptr<Run>& run, VerifiedIdToken token,
                                const ProviderView& view) {
  Identity identity{.subject = token.subject, .auth_time = token.auth_time};
  if (auto acr = token.string_claims.find("acr"); acr != token.string_claims.end()) {
    identity.acr = acr->second;
  }
  // A claim that isn't a JSON string is not in string_claims, so it counts as missing here and is
  // looked for in the userinfo answer.
  bool need_user = false;
  if (settings_.user_claim == "sub") {
    identity.user = token.subject;
  } else if (auto claim = token.string_claims.find(settings_.user_claim);
             claim != token.string_claims.end()) {
    identity.user = claim->second;
  } else {
    need_user = true;
  }
  const std::string& groups_claim = settings_.sign_in.groups_claim;
  // With no groups claim configured, groups stays nullopt, which also keeps need_groups false
  // below.
  if (!groups_claim.empty()) identity.groups = std::move(token.groups);
  const bool need_groups = identity.groups && identity.groups->found == GroupsClaim::Found::kAbsent;
  if (!need_user && !need_groups) return Conclude(run, std::move(identity));
  // Userinfo can't be asked without both an endpoint and an access token. Missing groups alone
  // then don't stop the sign-in.
  if (view.userinfo_endpoint.empty() || run->answer.access_token.empty()) {
    if (need_user) return run->done(std::unexpected(Unverified(MissingClaimReason(settings_))));
    return Conclude(run, std::move(identity));
  }
  // The lambda is mutable so that it can complete the identity it owns and move it on to Conclude.
  fetch_(view.userinfo_endpoint, run->answer.access_token,
         [self = shared_from_this(), run, need_user, need_groups,
          identity = std::move(identity)](Result<FetchedDocument> document) mutable {
           // Once the fetch has been started, its failure refuses the sign-in even if just the
           // groups were wanted.
           if (!document) return run->done(std::unexpected(Unverified(kUserinfoFailed)));
           const std::string& body = document->body;
           if (need_user) {
             // Two layers: an error means the answer was unusable or about another subject, while
             // an empty optional means it was fine but lacks the claim.
             auto claim = UserinfoClaim(body, identity.subject, self->settings_.user_claim);
             if (!claim) return run->done(std::unexpected(Unverified(kUserinfoFailed)));
             if (!*claim) {
               return run->done(std::unexpected(Unverified(MissingClaimReason(self->settings_))));
             }
             identity.user = std::move(**claim);
           }
           if (need_groups) {
             auto groups =
                 UserinfoGroups(body, identity.subject, self->settings_.sign_in.groups_claim);
             if (!groups) return run->done(std::unexpected(Unverified(kUserinfoFailed)));
             identity.groups = std::move(*groups);
           }
           self->Conclude(run, std::move(identity));
         });
}

// An empty requested_user accepts whoever signed in. Otherwise user_match decides how the names
// are compared, and a mismatch yields kDifferentUser without naming either user.
void IdentityVerifier::Conclude(const std::shared_ptr<Run>& run, Identity identity) {
  const std::string& requested = run->attempt.requested_user;
  if (!requested.empty() && !UserMatches(identity.user, requested, settings_.user_match)) {
    return run->done(std::unexpected(IdentityRefusal{.kind = IdentityRefusal::Kind::kDifferentUser,
                                                     .reason = std::string(kDifferentUser)}));
  }
  run->done(std::move(identity));
}

}  // namespace quenlith::identity
