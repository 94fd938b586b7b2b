#pragma once

// TLS for the fake token endpoint: OpenSSL where the build has it (fake_endpoint_tls_openssl.cpp),
// none where it has not (fake_endpoint_tls_none.cpp, the Windows build).

#include <memory>

#include "common/error.h"
#include "support/certificate_and_key.h"
#include "support/fake_endpoint_socket.h"

namespace quenlith::support {

/// The server side of TLS with one certificate and key.
class TlsServer {
 public:
  /// Fails with OpenSSL's reason for a certificate or key it cannot take, or with "TLS is not
  /// available in this build".
  [[nodiscard]] static Result<std::unique_ptr<TlsServer>> Make(const CertificateAndKey& identity);

  virtual ~TlsServer() = default;

  /// Makes the handshake as the server over `plain`; the session returned then reads and writes
  /// through it, so `plain` must outlive it. Null when the handshake fails.
  virtual std::unique_ptr<ByteStream> Accept(ByteStream& plain) const = 0;
};

}  // namespace quenlith::support
