#include "crypto/signing.h"

namespace quenlith::crypto {

std::string_view JwsAlgorithmName(SigningAlgorithm algorithm) {
  switch (algorithm) {
    case SigningAlgorithm::kRs256:
      return "RS256";
    case SigningAlgorithm::kEs256:
      return "ES256";
    case SigningAlgorithm::kEs384:
      return "ES384";
  }
  return "";
}

}  // namespace quenlith::crypto
