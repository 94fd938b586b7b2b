// Stands in for the ID token verification until it lands: every key set and token is refused.
// Remove this file when id_token.cpp arrives.
#include "identity/id_token.h"

namespace quenlith::identity {

Result<KeySet> ParseKeySet(std::string_view /*jwks_json*/) {
  return Fail("key sets are not read yet");
}

std::expected<VerifiedIdToken, TokenRefusal> VerifyIdToken(std::string_view /*compact*/,
                                                           const KeySet& /*keys*/,
                                                           const TokenExpectations& /*expected*/) {
  return std::unexpected(TokenRefusal{TokenFault::kSignature, "tokens are not verified yet"});
}

}  // namespace quenlith::identity
