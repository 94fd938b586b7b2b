/*
 * Assembles the token client: certificate locations and proxy settings are read from one
 * environment lookup when the client is made, and the client takes ownership of the hop.
 */
#include <memory>
#include <string>
#include <string_view>

#include "token_exchange/http_hop.h"
#include "token_exchange/redirecting_client.h"
#include "token_exchange/token_client.h"

namespace quenlith::token_exchange {
namespace {

std::string Variable(const platform::EnvironmentLookup& environment, std::string_view name) {
  // An unset variable and an empty one look the same from here on.
  return environment(name).value_or("");
}

}  // namespace

std::unique_ptr<TokenClient> MakeTokenClient(const platform::EnvironmentLookup& environment) {
  auto hop = MakeHttpHop(HopSettings{
      .ca_file = Variable(environment, "SSL_CERT_FILE"),
      .ca_directory = Variable(environment, "SSL_CERT_DIR"),
  });
  return std::make_unique<RedirectingTokenClient>(std::move(hop),
                                                  ReadProxyEnvironment(environment));
}

}  // namespace quenlith::token_exchange
