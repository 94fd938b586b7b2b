#pragma once

#include <string>

namespace quenlith::support {

/// A certificate and its private key, both PEM.
struct CertificateAndKey {
  std::string certificate_pem;
  std::string key_pem;
};

}  // namespace quenlith::support
