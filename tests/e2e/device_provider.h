#pragma once

// A provider on loopback that offers device sign-ins, for the process tests of the device flow:
// its discovery document names device and token endpoints below one site.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "support/fake_token_endpoint.h"

namespace quenlith::e2e {

/// Where the device provider's documents and endpoints are, below its site.
struct DeviceProviderPaths {
  std::string site;
  std::string discovery = site + "/.well-known/openid-configuration";
  std::string jwks = site + "/jwks";
  std::string device = site + "/device";
  std::string token = site + "/token";
};

/// Has `idp` serve at `paths`: discovery, the key set of `jwk`, a device grant (code "dc", user
/// code "UC", 600 s, every 5 s) and a token endpoint that says authorization_pending.
inline void ServeDeviceProvider(support::FakeTokenEndpoint& idp, const DeviceProviderPaths& paths,
                                std::string_view jwk) {
  using support::Reply;
  idp.SetReply(paths.discovery,
               Reply::Status("200 OK", fmt::format(R"({{"issuer":"{}","jwks_uri":"{}",)"
                                                   R"("device_authorization_endpoint":"{}",)"
                                                   R"("token_endpoint":"{}"}})",
                                                   idp.Url(paths.site), idp.Url(paths.jwks),
                                                   idp.Url(paths.device), idp.Url(paths.token))));
  idp.SetReply(paths.jwks, Reply::Status("200 OK", fmt::format(R"({{"keys":[{}]}})", jwk)));
  idp.SetReply(paths.device,
               Reply::Status("200 OK", fmt::format(R"({{"device_code":"dc","user_code":"UC",)"
                                                   R"("verification_uri":"{}",)"
                                                   R"("expires_in":600,"interval":5}})",
                                                   idp.Url(paths.site + "/verify"))));
  idp.SetReply(paths.token,
               Reply::Status("400 Bad Request", R"({"error":"authorization_pending"})"));
}

}  // namespace quenlith::e2e
