#pragma once

#include <string>

#include "common/error.h"
#include "support/certificate_and_key.h"
#include "support/temp_dir.h"

namespace quenlith::support {

/// Certificates made at test time, all on P-256 keys. The "good names" are 127.0.0.1, ::1 and
/// localhost. The CA certificate is also written to a PEM file, so that a client can trust it
/// through SSL_CERT_FILE; the file goes with the object.
struct TestCertificates {
  TempDir directory;  ///< holds `ca_file`
  std::string ca_certificate_pem;
  std::string ca_file;            ///< path of the PEM file with the CA certificate
  CertificateAndKey server;       ///< the good names, signed by the CA
  CertificateAndKey self_signed;  ///< the good names, signed by its own key
  CertificateAndKey wrong_host;   ///< signed by the CA, for "wrong-host.example" only
  CertificateAndKey expired;      ///< the good names, signed by the CA, expired a day ago
};

/// Makes a fresh CA and the certificates above; fails with OpenSSL's or the file system's reason.
[[nodiscard]] Result<TestCertificates> MakeTestCertificates();

/// One set for the whole test process, made on first use. Key generation is the slow part, so
/// tests share it. Ends the process with a message when the set cannot be made.
const TestCertificates& SharedTestCertificates();

}  // namespace quenlith::support
