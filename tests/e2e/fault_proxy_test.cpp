// Proxies from the environment: the token request goes through HTTP_PROXY (or http_proxy), and
// a host named in NO_PROXY is reached directly. The fake endpoint doubles as the proxy: it
// matches requests in absolute form by their path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "e2e/fault_fixture.h"

namespace quenlith::e2e {
namespace {

using support::FakeTokenEndpoint;
using support::Reply;

// A host the service could never reach by itself: the .invalid domain never resolves, so only
// a proxy can carry the request (and no name lookup is made for it).
constexpr std::string_view kUnreachableHost = "token-provider.invalid";

// A name other than "localhost" that the hosts file gives a loopback address, if any; loopback
// addresses and "localhost" always bypass proxies, so NO_PROXY can only be seen with such a
// name. The file is read directly so that no name server is ever asked.
std::optional<std::string> LoopbackAliasFromHostsFile() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string address;
    if (!(fields >> address) || address != "127.0.0.1") continue;
    for (std::string name; fields >> name;) {
      if (name != "localhost" && name.find('.') == std::string::npos) return name;
    }
  }
  return std::nullopt;
}

struct ProxyVariable {
  const char* name;
};

class ProxyFaultTest : public FaultTest, public ::testing::WithParamInterface<ProxyVariable> {};

TEST_P(ProxyFaultTest, TheTokenRequestGoesThroughTheProxy) {
  StartProvider();  // plays the proxy
  if (HasFatalFailure()) return;
  provider().SetReply(std::string(kTokenPath), Reply::Status("200 OK", std::string(kTokenAnswer)));
  StartService({.environment = {{GetParam().name, provider().Url("")}}});
  if (HasFatalFailure()) return;
  const std::string provider_url =
      "http://" + std::string(kUnreachableHost) + std::string(kProviderBase);
  auto uuid = StartLogin(port(), provider_url);
  ASSERT_TRUE(uuid) << uuid.error().message;

  auto answer = SendCallback(port(), *uuid);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200) << answer->raw_head << answer->body;
  const auto requests = provider().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "http://" + std::string(kUnreachableHost) + std::string(kTokenPath))
      << "a proxy is asked with the absolute address";
  EXPECT_EQ(requests[0].Header("Host"), std::string(kUnreachableHost));
  EXPECT_EQ(StatusOf(port(), *uuid), kAuthenticatedStatus);
  AuditOutputs();
  StopService();
}

INSTANTIATE_TEST_SUITE_P(Variables, ProxyFaultTest,
                         ::testing::Values(ProxyVariable{"HTTP_PROXY"},
                                           ProxyVariable{"http_proxy"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A proxy named only in the settings file is used too: the file's keys reach every reader of a
// setting, not only the configuration record.
using ProxyFileFaultTest = FaultTest;

TEST_F(ProxyFileFaultTest, AProxyNamedInTheSettingsFileIsUsed) {
  StartProvider();  // plays the proxy
  if (HasFatalFailure()) return;
  provider().SetReply(std::string(kTokenPath), Reply::Status("200 OK", std::string(kTokenAnswer)));
  ASSERT_TRUE(directory().WriteConfig(
      "MEMORY_TIMEOUT=60\nMEMORY_CLEANUP_INTERVAL=30\nMAX_RECORDS=1000\nPORT=8099\n"
      "OIDC_AUTHORIZE_ENDPOINT=OidcToken.aspx\nLOG_FILE=quenlith.log\nOVERRIDE_HOST=\n"
      "HTTP_PROXY=" +
      provider().Url("") + "\n"));
  StartService();
  if (HasFatalFailure()) return;
  const std::string provider_url =
      "http://" + std::string(kUnreachableHost) + std::string(kProviderBase);
  auto uuid = StartLogin(port(), provider_url);
  ASSERT_TRUE(uuid) << uuid.error().message;

  auto answer = SendCallback(port(), *uuid);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200) << answer->raw_head << answer->body;
  const auto requests = provider().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "http://" + std::string(kUnreachableHost) + std::string(kTokenPath))
      << "a proxy is asked with the absolute address";
  EXPECT_EQ(StatusOf(port(), *uuid), kAuthenticatedStatus);
  AuditOutputs();
  StopService();
}

using NoProxyFaultTest = FaultTest;

TEST_F(NoProxyFaultTest, AHostNamedInNoProxyIsReachedDirectly) {
  const std::optional<std::string> alias = LoopbackAliasFromHostsFile();
  if (!alias) {
    GTEST_SKIP() << "the hosts file names no loopback alias besides localhost";
  }
  auto proxy = FakeTokenEndpoint::Start();
  ASSERT_TRUE(proxy) << proxy.error().message;
  (*proxy)->SetReply(std::string(kTokenPath), Reply::Status("403 Forbidden"));
  StartProvider();
  if (HasFatalFailure()) return;
  provider().SetReply(std::string(kTokenPath), Reply::Status("200 OK", std::string(kTokenAnswer)));
  StartService({.environment = {{"HTTP_PROXY", (*proxy)->Url("")}, {"NO_PROXY", *alias}}});
  if (HasFatalFailure()) return;
  const std::string provider_url =
      "http://" + *alias + ":" + std::to_string(provider().Port()) + std::string(kProviderBase);
  auto uuid = StartLogin(port(), provider_url);
  ASSERT_TRUE(uuid) << uuid.error().message;

  auto answer = SendCallback(port(), *uuid);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200) << answer->raw_head << answer->body;
  EXPECT_EQ(provider().Requests().size(), 1u);
  EXPECT_TRUE((*proxy)->Requests().empty()) << "the proxy was asked for " << *alias;
  EXPECT_EQ(StatusOf(port(), *uuid), kAuthenticatedStatus);
  AuditOutputs();
  StopService();
}

}  // namespace
}  // namespace quenlith::e2e
