/*
 * Answers two fixed lookups on a signing algorithm, without any state.
 */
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

// kRs256 also gets 32, so the result means something only for EC algorithms.
std::size_t EcCoordinateSize(SigningAlgorithm algorithm) {
  return algorithm == SigningAlgorithm::kEs384 ? 48 : 32;
}

}  // namespace quenlith::crypto
