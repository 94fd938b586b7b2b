// The token client over HTTPS: the whole contract again, and the certificates that must fail.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/environment_lookup.h"
#include "support/fake_token_endpoint.h"
#include "support/test_certificates.h"
#include "token_exchange/token_client.h"
#include "unit/token_exchange/token_client_contract.h"

namespace quenlith::token_exchange::contract {
namespace {

using support::CertificateAndKey;
using support::FakeTokenEndpoint;
using support::Reply;
using support::SharedTestCertificates;

// Reports a failed start with ADD_FAILURE and returns null, because the ASSERT_ macros only
// compile in functions that return void. Callers check for null before using the endpoint.
std::unique_ptr<FakeTokenEndpoint> StartTlsEndpoint(const CertificateAndKey& served) {
  auto endpoint = FakeTokenEndpoint::Start(served);
  if (!endpoint) {
    ADD_FAILURE() << "fake endpoint: " << endpoint.error().message;
    return nullptr;
  }
  return std::move(*endpoint);
}

// A client that trusts the test CA, as a deployment would through SSL_CERT_FILE.
std::unique_ptr<TokenClient> TrustingClient() {
  return MakeTokenClient(
      platform::FixedEnvironment({{"SSL_CERT_FILE", SharedTestCertificates().ca_file}}));
}

INSTANTIATE_TEST_SUITE_P(
    Https, TokenClientContract,
    ::testing::Values(Transport{
        "Https", [] { return StartTlsEndpoint(SharedTestCertificates().server); }, TrustingClient}),
    TransportName);

// Each case starts its own endpoint with one certificate and expects the send to fail with the
// reason for that certificate.
TEST(TokenClientCertificateTest, CertificatesThatDoNotVerify) {
  const auto& certificates = SharedTestCertificates();
  struct Case {
    std::string name;
    const CertificateAndKey* served;
    bool trust_test_ca;
    std::string reason;
  };
  // The first case serves the certificate the contract suite runs with, so only the missing trust
  // in the CA can make it fail. The others use the trusting client, so there the certificate
  // itself is at fault.
  const std::vector<Case> cases = {
      {"CA not trusted", &certificates.server, false, "signed by an unknown authority"},
      {"self-signed", &certificates.self_signed, true, "signed by an unknown authority"},
      {"other host", &certificates.wrong_host, true, "not valid for 127.0.0.1"},
      {"expired", &certificates.expired, true, "expired or not yet valid"},
  };
  const auto trusting = TrustingClient();
  // With no SSL_CERT_FILE in its environment, this client never learns of the test CA.
  const auto system_roots_only = MakeTokenClient(platform::FixedEnvironment({}));
  for (const Case& c : cases) {
    const auto endpoint = StartTlsEndpoint(*c.served);
    ASSERT_NE(endpoint, nullptr);
    // A good answer is ready, so a client that wrongly accepted the certificate would succeed and
    // trip the ASSERT_FALSE below.
    endpoint->SetReply("/token", Reply::Status("200 OK"));
    TokenClient& client = c.trust_test_ca ? *trusting : *system_roots_only;
    const TokenResult result = SendAndWait(client, FormPost(endpoint->Url("/token")));
    ASSERT_FALSE(result) << c.name << ": " << Describe(result);
    EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend) << c.name;
    EXPECT_EQ(result.error().message, fmt::format("Post \"{}\": certificate not trusted: {}",
                                                  endpoint->Url("/token"), c.reason))
        << c.name;
    // The handshake must fail before the form is sent, so the endpoint may not have recorded a
    // request.
    EXPECT_TRUE(endpoint->Requests().empty()) << c.name;
  }
}

}  // namespace
}  // namespace quenlith::token_exchange::contract
