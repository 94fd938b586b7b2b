/*
 * TLS server factory that fails every request, whatever the identity.
 */
#include "support/fake_endpoint_tls.h"

namespace quenlith::support {

Result<std::unique_ptr<TlsServer>> TlsServer::Make(const CertificateAndKey& /*identity*/) {
  return Fail("TLS is not available in this build");
}

}  // namespace quenlith::support
