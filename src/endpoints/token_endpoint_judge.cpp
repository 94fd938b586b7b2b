/*
 * Judges a sign-in by the token endpoint's status alone, keeping no state between calls.
 */
#include "endpoints/token_endpoint_judge.h"

#include <utility>

#include "http/status.h"

namespace quenlith::endpoints {

Result<AttemptTerms> TokenEndpointJudge::TermsOfAttempt(std::string_view /*requested_user*/) {
  return AttemptTerms{};
}

std::optional<Judgement> TokenEndpointJudge::JudgeBeforeExchange(std::string_view /*code*/,
                                                                 std::string_view /*error*/) const {
  return std::nullopt;
}

void TokenEndpointJudge::Judge(const token_exchange::TokenResult& result,
                               const records::OidcRequest& /*attempt*/,
                               std::function<void(Judgement)> done) {
  // The order matters: `result` holds a status only when the request itself succeeded. Either
  // failure passes the whole result on, so the caller can tell a transport error from, say, a 401.
  if (!result || result->status != http::status::kOk) {
    return done(Judgement{.kind = Judgement::Kind::kExchangeFailed, .exchange = result});
  }
  done(Judgement{.kind = Judgement::Kind::kAccepted});
}

}  // namespace quenlith::endpoints
