#include "gates/gate_stages.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlith::gates {
namespace {

http::RequestContext Context(std::string raw_query, std::string peer) {
  http::Request request;
  request.method = "GET";
  request.path = "/requestOIDC";
  request.raw_query = std::move(raw_query);
  request.peer_address = std::move(peer);
  return http::RequestContext(std::move(request));
}

// A handler that answers 200 and counts its calls.
http::Handler Counting(int& calls) {
  return [&calls](http::RequestContext& context) {
    ++calls;
    context.SetStatus(200);
  };
}

// The token address as the callback derives it: the first path segment, then the endpoint.
std::string TokenAtFirstSegment(std::string_view url) {
  const std::size_t path = url.find('/', url.find("://") + 3);
  const std::size_t second = url.find('/', path + 1);
  return std::string(url.substr(0, second)) + "/OidcToken.aspx";
}

TEST(ReadGatesTest, UnsetOrEmptySettingsLeaveTheGatesOff) {
  auto gates = ReadGates(config::SettingsSnapshot({"ALLOWED_CALLERS="}));
  ASSERT_TRUE(gates) << gates.error().message;
  EXPECT_FALSE(gates->providers);
  EXPECT_FALSE(gates->callers);
}

TEST(ReadGatesTest, ReadsBothSettings) {
  auto gates = ReadGates(config::SettingsSnapshot(
      {"ALLOWED_PROVIDERS=https://idp.example", "ALLOWED_CALLERS=127.0.0.0/8 ::1/128"}));
  ASSERT_TRUE(gates) << gates.error().message;
  ASSERT_TRUE(gates->providers);
  EXPECT_EQ(gates->providers->size(), 1u);
  ASSERT_TRUE(gates->callers);
  EXPECT_EQ(gates->callers->size(), 2u);
}

TEST(ReadGatesTest, ABadEntryNamesItsSetting) {
  auto providers = ReadGates(config::SettingsSnapshot({"ALLOWED_PROVIDERS=idp.example"}));
  ASSERT_FALSE(providers);
  EXPECT_EQ(providers.error().message,
            "Invalid ALLOWED_PROVIDERS: \"idp.example\" is not a provider base address (http or "
            "https, host, optional port and path)");
  auto callers = ReadGates(config::SettingsSnapshot({"ALLOWED_CALLERS=10.0.0.1/8"}));
  ASSERT_FALSE(callers);
  EXPECT_EQ(callers.error().message,
            "Invalid ALLOWED_CALLERS: \"10.0.0.1/8\" has bits set after its prefix");
}

TEST(ProviderGateTest, RefusesAnUnknownProviderBeforeTheHandler) {
  auto allowed = ParseAllowedProviders("https://idp.example/site1");
  ASSERT_TRUE(allowed);
  int calls = 0;
  const http::Handler gate = ProviderGate(*allowed, TokenAtFirstSegment, Counting(calls));
  const struct {
    const char* query;
    int status;
    int calls;
  } cases[] = {
      {"url=https://idp.example/site1/x&appid=a", 200, 1},
      {"url=https://evil.example/site1&appid=a", 400, 0},
      {"url=https://idp.example/site10&appid=a", 400, 0},
      {"appid=a", 200, 1},  // no url: the handler's own answer
      {"url=&appid=a", 200, 1},
  };
  for (const auto& c : cases) {
    calls = 0;
    auto context = Context(c.query, "127.0.0.1");
    gate(context);
    EXPECT_EQ(context.response().status, c.status) << c.query;
    EXPECT_EQ(calls, c.calls) << c.query;
    if (c.status == 400) {
      EXPECT_EQ(context.response().body, R"({"error":"Provider not allowed"})") << c.query;
    }
  }
}

// A url inside an entry whose token request would leave it is refused as well: the code and
// its verifier go there.
TEST(ProviderGateTest, RefusesAProviderWhoseTokenAddressLeavesItsEntry) {
  auto allowed = ParseAllowedProviders("https://idp.example/site1/deep https://other.example");
  ASSERT_TRUE(allowed);
  int calls = 0;
  const http::Handler gate = ProviderGate(*allowed, TokenAtFirstSegment, Counting(calls));
  const struct {
    const char* query;
    int status;
  } cases[] = {
      {"url=https://idp.example/site1/deep", 400},
      {"url=https://idp.example/site1/deep/x", 400},
      {"url=https://other.example/site1/deep", 200},
      {"url=https://other.example/site1", 200},
  };
  for (const auto& c : cases) {
    calls = 0;
    auto context = Context(c.query, "127.0.0.1");
    gate(context);
    EXPECT_EQ(context.response().status, c.status) << c.query;
    EXPECT_EQ(calls, c.status == 200 ? 1 : 0) << c.query;
  }
}

TEST(CallerGateTest, AnswersForbiddenToOtherPeers) {
  auto allowed = ParseAllowedCallers("10.0.0.0/8");
  ASSERT_TRUE(allowed);
  int calls = 0;
  const http::Handler gate = CallerGate(*allowed, Counting(calls));

  auto inside = Context("", "10.9.8.7");
  gate(inside);
  EXPECT_EQ(inside.response().status, 200);
  EXPECT_EQ(calls, 1);

  auto outside = Context("", "127.0.0.1");
  gate(outside);
  EXPECT_EQ(outside.response().status, 403);
  EXPECT_EQ(outside.response().body, R"({"error":"Caller not allowed"})");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quenlith::gates
