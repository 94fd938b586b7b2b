// Edges of what a caller or an operator sees, on the real binary, one row a case: the token
// address within the provider gate's entry, passwords masked, IPv4-mapped callers and a metrics
// request with a body. The cases that involve the record store are in
// tests/redis/verified_login_both_stores_test.cpp, with both stores.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/fake_token_endpoint.h"
#include "support/http_client.h"
#include "support/login_helpers.h"

namespace quenlith::e2e {
namespace {

using support::FakeTokenEndpoint;
using support::HttpConnection;
using support::LoginService;
using support::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kAppId = "radius-app";

class CallerAndOperatorEdgesTest;

struct Row {
  const char* name;
  void (*check)(CallerAndOperatorEdgesTest& test);
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class CallerAndOperatorEdgesTest : public ::testing::TestWithParam<Row> {
 public:
  void SetUp() override {
    auto endpoint = FakeTokenEndpoint::Start();
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    idp_ = std::move(*endpoint);
    idp_->SetReply("/site1/OidcToken.aspx", Reply::Status("200 OK"));
  }

  void Start(std::vector<std::pair<std::string, std::string>> environment) {
    service_.reset();
    auto started = LoginService::Start(QUENLITH_BINARY, {.environment = std::move(environment)});
    ASSERT_TRUE(started) << started.error().message;
    service_ = std::move(*started);
  }

  LoginService& service() { return *service_; }
  FakeTokenEndpoint& idp() { return *idp_; }

  // The log lines written for requests sent after `from` (a SettledLogSize).
  std::vector<std::string> MessagesSince(std::size_t from) {
    auto log = service_->SettledLog();
    EXPECT_TRUE(log) << log.error().message;
    return support::LogMessages(log ? log->substr(std::min(from, log->size())) : "");
  }

 private:
  std::unique_ptr<FakeTokenEndpoint> idp_;
  std::unique_ptr<LoginService> service_;
};

// 7. With ALLOWED_PROVIDERS, a url inside an entry whose token request would go outside it
// (the token address is taken from the first path segment) is refused as for the gate, with a
// line naming the token address; a url whose token address stays inside is taken.
void TokenAddressWithinTheEntry(CallerAndOperatorEdgesTest& t) {
  const struct {
    const char* name;
    std::string allowed;
    std::string url;
    std::optional<std::string> refused_token_address;
  } cases[] = {
      {"deep entry, deep url", t.idp().Url("/site1/deep"), t.idp().Url("/site1/deep"),
       t.idp().Url("/site1/OidcToken.aspx")},
      {"deep entry, deeper url", t.idp().Url("/site1/deep"), t.idp().Url("/site1/deep/er"),
       t.idp().Url("/site1/OidcToken.aspx")},
      {"site entry, deep url", t.idp().Url("/site1"), t.idp().Url("/site1/deep"), std::nullopt},
      {"site entry, site url", t.idp().Url("/site1"), t.idp().Url("/site1"), std::nullopt},
      {"host entry", t.idp().Url(""), t.idp().Url("/site1/deep"), std::nullopt},
  };
  for (const auto& c : cases) {
    t.Start({{"ALLOWED_PROVIDERS", c.allowed}});
    if (::testing::Test::HasFatalFailure()) return;
    const std::size_t from = t.service().SettledLogSize();
    auto answer = t.service().RequestOidc(c.url, kAppId, t.service().BaseUrl());
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
    const auto messages = t.MessagesSince(from);
    if (c.refused_token_address) {
      EXPECT_EQ(answer->status, 400) << c.name;
      EXPECT_EQ(answer->body, R"({"error":"Provider not allowed"})") << c.name;
      EXPECT_EQ(messages, std::vector<std::string>{"Provider refused, its token address " +
                                                   *c.refused_token_address +
                                                   " is not in ALLOWED_PROVIDERS: " + c.url})
          << c.name;
    } else {
      EXPECT_EQ(answer->status, 200) << c.name << ": " << answer->body;
      ASSERT_EQ(messages.size(), 1u) << c.name;
      EXPECT_THAT(messages[0], ::testing::StartsWith("OIDCRequest created: ")) << c.name;
    }
  }
}

// 8. A password in the provider address never reaches the log: "****" stands for it in every
// line that shows the address, whether the login starts or a gate refuses it.
void UrlPasswordMasked(CallerAndOperatorEdgesTest& t) {
  constexpr std::string_view kPassword = "Pw-7cf1e2";
  const std::string with_password = "http://alice:" + std::string(kPassword) +
                                    "@127.0.0.1:" + std::to_string(t.idp().Port()) + "/site1";
  const std::string masked =
      "http://alice:****@127.0.0.1:" + std::to_string(t.idp().Port()) + "/site1";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string url;
    int status;
  } cases[] = {
      {"started", {}, with_password, 200},
      {"refused by the gate", {{"ALLOWED_PROVIDERS", t.idp().Url("/site1")}}, with_password, 400},
      {"refused for its query", {}, with_password + "?state=x", 400},
  };
  for (const auto& c : cases) {
    t.Start(c.environment);
    if (::testing::Test::HasFatalFailure()) return;
    auto answer = t.service().RequestOidc(c.url, kAppId, t.service().BaseUrl());
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
    EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
    auto log = t.service().SettledLog();
    ASSERT_TRUE(log) << log.error().message;
    EXPECT_THAT(*log, HasSubstr(masked)) << c.name;
    EXPECT_THAT(t.service().AllOutput(), Not(HasSubstr(kPassword))) << c.name;
  }
}

// 8. ALLOWED_CALLERS entries written as IPv4-mapped IPv6 networks admit the IPv4 peers they map.
void Ipv4MappedCallers(CallerAndOperatorEdgesTest& t) {
  const struct {
    const char* callers;
    int status;
  } cases[] = {
      {"::ffff:127.0.0.0/104", 200},
      {"::ffff:127.0.0.1/128", 200},
      {"::ffff:10.0.0.0/104", 403},
  };
  for (const auto& c : cases) {
    t.Start({{"ALLOWED_CALLERS", c.callers}});
    if (::testing::Test::HasFatalFailure()) return;
    auto answer = t.service().RequestOidc(t.idp().Url("/site1"), kAppId, t.service().BaseUrl());
    ASSERT_TRUE(answer) << c.callers << ": " << answer.error().message;
    EXPECT_EQ(answer->status, c.status) << c.callers << ": " << answer->body;
  }
}

// 8. The metrics listener answers a request that carries a body with 413 and closes, whatever
// its path or method; the body is never taken for a next request.
void MetricsRequestWithABody(CallerAndOperatorEdgesTest& t) {
  auto reserved = support::ReservedPort::Open();
  ASSERT_TRUE(reserved) << reserved.error().message;
  t.Start({{"METRICS_ADDRESS", "127.0.0.1:" + std::to_string(reserved->port())}});
  if (::testing::Test::HasFatalFailure()) return;
  const std::string_view requests[] = {
      "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
      "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
      "POST /other HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "GET /metrics HTTP/1.0\r\nContent-Length: 100000\r\n\r\nonly a part",
  };
  for (const std::string_view request : requests) {
    auto connection = HttpConnection::Connect("127.0.0.1", reserved->port());
    ASSERT_TRUE(connection) << connection.error().message;
    ASSERT_TRUE(connection->Send(request));
    auto answer = connection->ReadResponse();
    ASSERT_TRUE(answer) << request << ": " << answer.error().message;
    EXPECT_EQ(answer->status, 413) << request;
    connection->ShutdownSending();
    auto rest = connection->ReadUntilClose();
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_TRUE(rest->closed_by_peer) << request;
    EXPECT_EQ(rest->bytes, "") << request;
  }
  auto scrape = support::HttpGet(reserved->port(), "/metrics");
  ASSERT_TRUE(scrape) << scrape.error().message;
  EXPECT_EQ(scrape->status, 200);
}

const Row kRows[] = {
    {"token_address_within_entry", TokenAddressWithinTheEntry},
    {"url_password_masked", UrlPasswordMasked},
    {"ipv4_mapped_callers", Ipv4MappedCallers},
    {"metrics_request_with_a_body", MetricsRequestWithABody},
};

TEST_P(CallerAndOperatorEdgesTest, Holds) { GetParam().check(*this); }

INSTANTIATE_TEST_SUITE_P(Cases, CallerAndOperatorEdgesTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace quenlith::e2e
