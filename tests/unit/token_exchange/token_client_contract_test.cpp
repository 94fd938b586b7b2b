#include "unit/token_exchange/token_client_contract.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment_lookup.h"
#include "support/fake_token_endpoint.h"
#include "token_exchange/failure_texts.h"
#include "token_exchange/token_client.h"

namespace quenlith::token_exchange::contract {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using support::FakeTokenEndpoint;
using support::Reply;

// Short enough to keep the time-limit tests cheap, long enough for a loopback exchange.
constexpr std::chrono::milliseconds kShortLimit = 300ms;
constexpr char kTimeLimitBeforeHeader[] = "time limit reached before the answer header";

TokenResult SendAndWait(TokenClient& client, TokenRequest request) {
  // Shared, so that a completion after the bound still has somewhere to go.
  auto promise = std::make_shared<std::promise<TokenResult>>();
  auto future = promise->get_future();
  client.Send(std::move(request),
              [promise](TokenResult result) { promise->set_value(std::move(result)); });
  if (future.wait_for(kSafetyBound) != std::future_status::ready) {
    ADD_FAILURE() << "the exchange did not complete";
    return std::unexpected(TokenFailure{TokenFailure::Kind::kSend, "did not complete"});
  }
  return future.get();
}

TokenRequest FormPost(std::string url, std::chrono::milliseconds limit) {
  return TokenRequest{
      .url = std::move(url), .content_type = kFormType, .body = kForm, .time_limit = limit};
}

std::string Describe(const TokenResult& result) {
  if (result) return fmt::format("answer {} \"{}\"", result->status, result->status_line);
  return fmt::format("failure {} \"{}\"", static_cast<int>(result.error().kind),
                     result.error().message);
}

void TokenClientContract::SetUp() {
  endpoint_ = GetParam().start_endpoint();
  ASSERT_NE(endpoint_, nullptr);
  client_ = GetParam().make_client();
}

TokenResult TokenClientContract::Post(std::string_view path, std::chrono::milliseconds limit) {
  return SendAndWait(*client_, FormPost(endpoint_->Url(path), limit));
}

std::string TokenClientContract::SendFailureText(std::string_view path,
                                                 std::string_view reason) const {
  return fmt::format("Post \"{}\": {}", endpoint_->Url(path), reason);
}

namespace {

std::unique_ptr<FakeTokenEndpoint> StartPlainEndpoint() {
  auto endpoint = FakeTokenEndpoint::Start();
  if (!endpoint) {
    ADD_FAILURE() << "fake endpoint: " << endpoint.error().message;
    return nullptr;
  }
  return std::move(*endpoint);
}

std::unique_ptr<TokenClient> PlainClient() {
  return MakeTokenClient(platform::FixedEnvironment({}));
}

// A loopback port held bound without listening, so connections to it are refused and no other
// test can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort() : socket_(context_) {
    boost::system::error_code error;
    socket_.open(boost::asio::ip::tcp::v4(), error);
    if (!error) socket_.bind({boost::asio::ip::address_v4::loopback(), 0}, error);
    if (error) ADD_FAILURE() << "closed port: " << error.message();
  }

  int port() const {
    boost::system::error_code error;
    return socket_.local_endpoint(error).port();
  }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
};

INSTANTIATE_TEST_SUITE_P(Http, TokenClientContract,
                         ::testing::Values(Transport{"Http", StartPlainEndpoint, PlainClient}),
                         TransportName);

TEST_P(TokenClientContract, FinalStatusAndStatusLineAsSent) {
  struct Case {
    std::string status_line;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"200 OK", "", 200},
      {"200 OK", R"({"access_token":"secret","token_type":"Bearer"})", 200},
      {"201 Created", "", 201},
      {"204 No Content", "", 204},
      {"400 Bad Request", R"({"error":"invalid_grant"})", 400},
      {"401 Who Are You", "", 401},
      {"418 I'm a teapot", "", 418},
      {"500 Internal Server Error", "bad", 500},
      {"200 ", "", 200},
      {"200 Fine By Me", "", 200},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = fmt::format("/token{}", i);
    endpoint_->SetReply(path, Reply::Status(cases[i].status_line, cases[i].body));
    const TokenResult result = Post(path);
    ASSERT_TRUE(result) << cases[i].status_line << ": " << Describe(result);
    EXPECT_EQ(result->status, cases[i].status) << cases[i].status_line;
    EXPECT_EQ(result->status_line, cases[i].status_line);
    EXPECT_EQ(result->body, "") << "nothing of the body is kept unless asked for";
  }
}

TEST_P(TokenClientContract, LargeAcceptedBodyIsReadToTheEnd) {
  constexpr std::size_t kLargeBody = 4 * 1024 * 1024;
  endpoint_->SetReply("/token", Reply::Status("200 OK", std::string(kLargeBody, 'x')));
  const TokenResult result = Post("/token");
  ASSERT_TRUE(result) << Describe(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_FALSE(result->body_truncated);
}

TEST_P(TokenClientContract, AcceptedBodyIsKeptUpToTheLimitAskedFor) {
  const std::string body = R"({"id_token":"header.payload.signature"})";
  endpoint_->SetReply("/token", Reply::Status("200 OK", body));
  endpoint_->SetReply("/refuse", Reply::Status("400 Bad Request", body));
  struct Case {
    std::string path;
    std::size_t limit;
    std::string kept;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"/token", body.size(), body, false},
      {"/token", body.size() + 100, body, false},
      {"/token", 5, body.substr(0, 5), true},
      {"/refuse", body.size(), "", false},  // only an accepted answer's body is read
  };
  for (const Case& c : cases) {
    TokenRequest request = FormPost(endpoint_->Url(c.path));
    request.body_limit = c.limit;
    const TokenResult result = SendAndWait(*client_, std::move(request));
    ASSERT_TRUE(result) << c.path << " " << c.limit << ": " << Describe(result);
    EXPECT_EQ(result->body, c.kept) << c.path << " " << c.limit;
    EXPECT_EQ(result->body_truncated, c.truncated) << c.path << " " << c.limit;
  }
}

TEST_P(TokenClientContract, SendsTheFormWithItsOwnHeadersOnly) {
  // Large enough that a client could ask for "100 Continue" unless told not to.
  const std::string body = std::string(kForm) + "&padding=" + std::string(4096, 'p');
  endpoint_->SetReply("/site1/OidcToken.aspx", Reply::Status("200 OK"));
  const TokenResult result =
      SendAndWait(*client_, TokenRequest{.url = endpoint_->Url("/site1/OidcToken.aspx"),
                                         .content_type = kFormType,
                                         .body = body,
                                         .time_limit = kFullLimit});
  ASSERT_TRUE(result) << Describe(result);

  const auto requests = endpoint_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/site1/OidcToken.aspx");
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(request.Header("Content-Type"), kFormType);
  EXPECT_EQ(request.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(request.Header("User-Agent"), "quenlith/1.0");
  EXPECT_EQ(request.Header("Host"), fmt::format("127.0.0.1:{}", endpoint_->Port()));
  for (const char* absent : {"Authorization", "Cookie", "Expect", "Proxy-Authorization"}) {
    EXPECT_EQ(request.Header(absent), std::nullopt) << absent;
  }
}

TEST_P(TokenClientContract, RedirectsChooseTheNextMethod) {
  struct Case {
    int status;
    const char* method;
  };
  for (const Case c : {Case{301, "GET"}, Case{302, "GET"}, Case{303, "GET"}, Case{307, "POST"},
                       Case{308, "POST"}}) {
    const std::string from = fmt::format("/from{}", c.status);
    const std::string to = fmt::format("/to{}", c.status);
    endpoint_->SetReply(from, Reply::Redirect(c.status, to));
    endpoint_->SetReply(to, Reply::Status("200 OK"));
    const std::size_t before = endpoint_->Requests().size();

    const TokenResult result = Post(from);
    ASSERT_TRUE(result) << c.status << ": " << Describe(result);
    EXPECT_EQ(result->status, 200) << c.status;

    const auto requests = endpoint_->Requests();
    ASSERT_EQ(requests.size(), before + 2) << c.status;
    const auto& followed = requests[before + 1];
    EXPECT_EQ(followed.path, to) << c.status;
    EXPECT_EQ(followed.method, c.method) << c.status;
    if (std::string_view(c.method) == "POST") {
      EXPECT_EQ(followed.body, kForm) << c.status;
      EXPECT_EQ(followed.Header("Content-Length"), std::to_string(std::strlen(kForm)));
      EXPECT_EQ(followed.Header("Content-Type"), kFormType) << c.status;
    } else {
      EXPECT_EQ(followed.body, "") << c.status;
      EXPECT_EQ(followed.Header("Content-Length"), std::nullopt) << c.status;
      EXPECT_EQ(followed.Header("Content-Type"), std::nullopt) << c.status;
    }
  }
}

// A document fetch: GET without body, its bearer sent to its own origin and no further.
TEST_P(TokenClientContract, AGetCarriesItsBearerOnlyWithinItsOrigin) {
  auto elsewhere = GetParam().start_endpoint();
  ASSERT_NE(elsewhere, nullptr);
  elsewhere->SetReply("/moved", Reply::Status("200 OK", "{\"sub\":\"1\"}"));
  endpoint_->SetReply("/userinfo", Reply::Redirect(302, "/same"));
  endpoint_->SetReply("/same", Reply::Redirect(307, elsewhere->Url("/moved")));

  const TokenResult result =
      SendAndWait(*client_, TokenRequest{.url = endpoint_->Url("/userinfo"),
                                         .content_type = kFormType,
                                         .body = "ignored",
                                         .method = TokenRequest::Method::kGet,
                                         .authorization = "Bearer opaque-access",
                                         .time_limit = kFullLimit,
                                         .body_limit = 100});
  ASSERT_TRUE(result) << Describe(result);
  EXPECT_EQ(result->body, "{\"sub\":\"1\"}");

  const auto here = endpoint_->Requests();
  ASSERT_EQ(here.size(), 2u);
  for (const auto& request : here) {
    EXPECT_EQ(request.method, "GET") << request.path;
    EXPECT_EQ(request.body, "") << request.path;
    EXPECT_EQ(request.Header("Content-Type"), std::nullopt) << request.path;
    EXPECT_EQ(request.Header("Authorization"), "Bearer opaque-access") << request.path;
  }
  const auto there = elsewhere->Requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].method, "GET");
  EXPECT_EQ(there[0].Header("Authorization"), std::nullopt);
}

// A token request with the client's secret in an Authorization field (client_secret_basic):
// the field follows redirects within the token endpoint's origin and never leaves it.
TEST_P(TokenClientContract, ABasicAuthorizationNeverLeavesTheTokenEndpointsOrigin) {
  constexpr char kBasic[] = "Basic cmFkaXVzLXZwbjpzM2NyM3Q=";
  auto elsewhere = GetParam().start_endpoint();
  ASSERT_NE(elsewhere, nullptr);
  elsewhere->SetReply("/moved", Reply::Status("200 OK", "{}"));
  for (const int status : {301, 302, 303}) {
    endpoint_->SetReply("/token", Reply::Redirect(307, "/same"));
    endpoint_->SetReply("/same", Reply::Redirect(status, elsewhere->Url("/moved")));
    const std::size_t here_before = endpoint_->Requests().size();
    const std::size_t there_before = elsewhere->Requests().size();
    TokenRequest request = FormPost(endpoint_->Url("/token"));
    request.authorization = kBasic;
    const TokenResult result = SendAndWait(*client_, std::move(request));
    ASSERT_TRUE(result) << Describe(result);
    EXPECT_EQ(result->status, 200) << status;

    const auto here = endpoint_->Requests();
    ASSERT_EQ(here.size(), here_before + 2) << status;
    for (std::size_t i = here_before; i < here.size(); ++i) {
      EXPECT_EQ(here[i].method, "POST") << here[i].path;
      EXPECT_EQ(here[i].Header("Authorization"), kBasic) << here[i].path;
    }
    const auto there = elsewhere->Requests();
    ASSERT_EQ(there.size(), there_before + 1) << status;
    EXPECT_EQ(there.back().Header("Authorization"), std::nullopt) << status;
    EXPECT_EQ(there.back().body, "") << status;
  }
}

TEST_P(TokenClientContract, AFailedGetIsWordedAsAGet) {
  endpoint_->SetReply("/silent", Reply::NeverAnswer());
  TokenRequest request = FormPost(endpoint_->Url("/silent"), kShortLimit);
  request.method = TokenRequest::Method::kGet;
  const TokenResult result = SendAndWait(*client_, std::move(request));
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().message,
            fmt::format("Get \"{}\": {}", endpoint_->Url("/silent"), kTimeLimitBeforeHeader));
}

TEST_P(TokenClientContract, LocationsAreResolvedAgainstTheAddressThatAnswered) {
  struct Case {
    std::string location;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"/a/../next?x=1", "/next?x=1"},
      {"next", "/dir/next"},
      {"../up", "/up"},
      {"./same/./place", "/dir/same/place"},
      {"other?q=1&r=2", "/dir/other?q=1&r=2"},
      {endpoint_->Url("/absolute/../there"), "/there"},
      {"/encoded%20path/%7Euser", "/encoded%20path/%7Euser"},
      {"//127.0.0.1:" + std::to_string(endpoint_->Port()) + "/authority", "/authority"},
  };
  for (const Case& c : cases) {
    endpoint_->SetReply("/dir/from", Reply::Redirect(307, c.location));
    const std::size_t before = endpoint_->Requests().size();
    const TokenResult result = Post("/dir/from");
    ASSERT_TRUE(result) << c.location << ": " << Describe(result);
    const auto requests = endpoint_->Requests();
    ASSERT_EQ(requests.size(), before + 2) << c.location;
    EXPECT_EQ(requests[before + 1].target, c.target) << c.location;
  }
}

TEST_P(TokenClientContract, StatusIsTheLastAnswers) {
  endpoint_->SetReply("/moved", Reply::Redirect(307, "/refuse"));
  endpoint_->SetReply("/refuse", Reply::Status("400 Bad Request"));
  const TokenResult result = Post("/moved");
  ASSERT_TRUE(result) << Describe(result);
  EXPECT_EQ(result->status_line, "400 Bad Request");
}

TEST_P(TokenClientContract, ARedirectWithoutLocationIsTheFinalAnswer) {
  Reply moved = Reply::Status("302 Found");
  endpoint_->SetReply("/moved", moved);
  const TokenResult result = Post("/moved");
  ASSERT_TRUE(result) << Describe(result);
  EXPECT_EQ(result->status_line, "302 Found");
}

TEST_P(TokenClientContract, FollowsTenRedirectsAndStopsAtTheEleventh) {
  // /a0 -> /a1 -> ... -> /a10 answers: ten redirects. /b0 -> ... -> /b11: eleven.
  for (int i = 0; i < 10; ++i) {
    endpoint_->SetReply(fmt::format("/a{}", i), Reply::Redirect(302, fmt::format("/a{}", i + 1)));
  }
  endpoint_->SetReply("/a10", Reply::Status("200 OK"));
  for (int i = 0; i < 11; ++i) {
    endpoint_->SetReply(fmt::format("/b{}", i), Reply::Redirect(307, fmt::format("/b{}", i + 1)));
  }
  endpoint_->SetReply("/b11", Reply::Status("200 OK"));

  const TokenResult ten = Post("/a0");
  ASSERT_TRUE(ten) << Describe(ten);
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(endpoint_->Requests().size(), 11u);

  const TokenResult eleven = Post("/b0");
  ASSERT_FALSE(eleven) << Describe(eleven);
  EXPECT_EQ(eleven.error().kind, TokenFailure::Kind::kSend);
  EXPECT_EQ(eleven.error().message, SendFailureText("/b11", "stopped after 10 redirects"));
  EXPECT_EQ(endpoint_->Requests().size(), 22u);  // /b11 itself is never asked
}

TEST_P(TokenClientContract, RedirectLoopFails) {
  endpoint_->SetReply("/loop", Reply::Redirect(308, endpoint_->Url("/loop")));
  const TokenResult result = Post("/loop");
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().message, SendFailureText("/loop", "stopped after 10 redirects"));
}

TEST_P(TokenClientContract, UnreadableLocationFailsTheSend) {
  endpoint_->SetReply("/moved", Reply::Redirect(302, "http://[::1/next"));
  const TokenResult result = Post("/moved");
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend);
  EXPECT_TRUE(result.error().message.starts_with(
      SendFailureText("/moved", "redirect to an unreadable location \"http://[::1/next\": ")))
      << result.error().message;
}

TEST_P(TokenClientContract, RedirectToAnotherSchemeIsRefused) {
  endpoint_->SetReply("/moved", Reply::Redirect(302, "ftp://127.0.0.1/token"));
  const TokenResult result = Post("/moved");
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().message, R"(Post "ftp://127.0.0.1/token": unsupported scheme "ftp")");
}

TEST_P(TokenClientContract, FailureNamesTheRedirectTarget) {
  const ClosedPort closed;
  const int port = closed.port();
  // In the endpoint's own scheme: a redirect from https to http is refused before any connect.
  const std::string origin = endpoint_->Url("");
  const std::string gone =
      fmt::format("{}://127.0.0.1:{}/gone", origin.substr(0, origin.find(':')), port);
  endpoint_->SetReply("/moved", Reply::Redirect(302, gone));
  const TokenResult result = Post("/moved");
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend);
  EXPECT_EQ(result.error().message,
            fmt::format("Post \"{}\": connection refused by 127.0.0.1:{}", gone, port));
}

TEST_P(TokenClientContract, NoCookieIsKept) {
  Reply set_cookie = Reply::Redirect(302, "/next");
  set_cookie.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
  endpoint_->SetReply("/set", set_cookie);
  Reply accept = Reply::Status("200 OK");
  accept.headers.emplace_back("Set-Cookie", "other=def; Path=/");
  endpoint_->SetReply("/next", accept);

  ASSERT_TRUE(Post("/set"));
  ASSERT_TRUE(Post("/next"));
  const auto requests = endpoint_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.Header("Cookie"), std::nullopt) << request.path;
  }
}

TEST_P(TokenClientContract, ConnectionClosedWithoutAnswerFailsTheSend) {
  endpoint_->SetReply("/token", Reply::CloseWithoutAnswer());
  const TokenResult result = Post("/token");
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend);
  // WinHTTP tells a silent close from a garbled answer by neither; libcurl does.
  EXPECT_THAT(
      result.error().message,
      ::testing::AnyOf(SendFailureText("/token", "connection closed before the answer header"),
                       SendFailureText("/token", "no valid answer header")));
}

TEST_P(TokenClientContract, TimeLimitBeforeTheHeaderFailsTheSend) {
  Reply late = Reply::Status("200 OK");
  late.delay_before_header = kSafetyBound;  // cut short by the endpoint's shutdown
  endpoint_->SetReply("/late", late);
  endpoint_->SetReply("/silent", Reply::NeverAnswer());
  for (const char* path : {"/late", "/silent"}) {
    const TokenResult result = Post(path, kShortLimit);
    ASSERT_FALSE(result) << path << ": " << Describe(result);
    EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend) << path;
    EXPECT_EQ(result.error().message, SendFailureText(path, kTimeLimitBeforeHeader));
  }
}

TEST_P(TokenClientContract, TimeLimitCoversEveryRedirect) {
  // Each answer alone comes well within the limit; all three together do not.
  constexpr auto kHopDelay = kShortLimit;
  constexpr auto kLimit = kShortLimit * 2 + kShortLimit / 3;
  for (const auto& [from, to] : {std::pair{"/hop1", "/hop2"}, std::pair{"/hop2", "/hop3"}}) {
    Reply hop = Reply::Redirect(307, to);
    hop.delay_before_header = kHopDelay;
    endpoint_->SetReply(from, hop);
  }
  Reply last = Reply::Status("200 OK");
  last.delay_before_header = kHopDelay;
  endpoint_->SetReply("/hop3", last);

  const TokenResult result = Post("/hop1", kLimit);
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend);
  EXPECT_TRUE(result.error().message.ends_with(kTimeLimitBeforeHeader)) << result.error().message;
}

TEST_P(TokenClientContract, TimeLimitWhileReadingAnAcceptedBodyFailsTheRead) {
  Reply trickle = Reply::Status("200 OK", std::string(1000, 'x'));
  trickle.body_byte_interval = 100ms;  // the whole body would take 100 s
  endpoint_->SetReply("/trickle", trickle);
  // Long enough for the header to come first even on a loaded machine.
  const TokenResult result = Post("/trickle", 2s);
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().kind, TokenFailure::Kind::kReadBody);
  EXPECT_EQ(result.error().message, "time limit reached while reading the answer body");
}

TEST_P(TokenClientContract, RefusalCompletesWithoutItsBody) {
  // The body would take far longer than the limit; only the header is waited for.
  Reply refusal = Reply::Status("400 Bad Request", std::string(1000, 'x'));
  refusal.body_byte_interval = 1s;
  endpoint_->SetReply("/refuse", refusal);
  const TokenResult result = Post("/refuse", 5s);
  ASSERT_TRUE(result) << Describe(result);
  EXPECT_EQ(result->status_line, "400 Bad Request");
}

// A device code's poll reads the OAuth error of a 400 or 401 answer; other statuses stay
// header-only, and a 200 keeps its own limit.
TEST_P(TokenClientContract, AnErrorAnswersBodyIsKeptWhenAskedFor) {
  const std::string error = R"({"error":"authorization_pending"})";
  endpoint_->SetReply("/400", Reply::Status("400 Bad Request", error));
  endpoint_->SetReply("/401", Reply::Status("401 Unauthorized", error));
  endpoint_->SetReply("/503", Reply::Status("503 Service Unavailable", error));
  endpoint_->SetReply("/200", Reply::Status("200 OK", "{\"id_token\":\"t\"}"));
  const struct {
    std::string path;
    std::size_t error_limit;
    std::string kept;
    bool truncated;
  } cases[] = {
      {"/400", 4096, error, false},
      {"/401", 4096, error, false},
      {"/400", 8, error.substr(0, 8), true},
      {"/400", 0, "", false},
      {"/503", 4096, "", false},
      {"/200", 4, "{\"id", true},
  };
  for (const auto& c : cases) {
    TokenRequest request = FormPost(endpoint_->Url(c.path));
    request.body_limit = 4;
    request.error_body_limit = c.error_limit;
    const TokenResult result = SendAndWait(*client_, std::move(request));
    ASSERT_TRUE(result) << c.path << " " << c.error_limit << ": " << Describe(result);
    EXPECT_EQ(result->body, c.kept) << c.path << " " << c.error_limit;
    EXPECT_EQ(result->body_truncated, c.truncated) << c.path << " " << c.error_limit;
  }
}

TEST_P(TokenClientContract, ManyExchangesAtOnceAllComplete) {
  constexpr int kExchanges = 200;
  Reply slow = Reply::Status("200 OK", "{}");
  slow.delay_before_header = 200ms;
  endpoint_->SetReply("/slow", slow);

  std::mutex mutex;
  std::condition_variable all_done;
  int completed = 0;
  int accepted = 0;
  for (int i = 0; i < kExchanges; ++i) {
    // The limit is not what this test is about.
    client_->Send(FormPost(endpoint_->Url("/slow"), kSafetyBound), [&](TokenResult result) {
      const std::scoped_lock lock(mutex);
      ++completed;
      if (result && result->status == 200) ++accepted;
      all_done.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(all_done.wait_for(lock, kSafetyBound, [&] { return completed == kExchanges; }))
      << completed << " of " << kExchanges << " completed";
  EXPECT_EQ(accepted, kExchanges);
  EXPECT_EQ(endpoint_->Requests().size(), static_cast<std::size_t>(kExchanges));
}

TEST_P(TokenClientContract, DestroyingTheClientCompletesExchangesInFlight) {
  endpoint_->SetReply("/silent", Reply::NeverAnswer());
  auto promise = std::make_shared<std::promise<TokenResult>>();
  auto future = promise->get_future();
  client_->Send(FormPost(endpoint_->Url("/silent")),
                [promise](TokenResult result) { promise->set_value(std::move(result)); });
  ASSERT_TRUE(endpoint_->WaitForRequests(1, kSafetyBound));
  client_.reset();
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  const TokenResult result = future.get();
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend);
  EXPECT_EQ(result.error().message,
            SendFailureText("/silent", "canceled because the service is stopping"));
}

TEST_P(TokenClientContract, DestroyingTheClientCompletesEveryExchangeInFlightAtOnce) {
  constexpr int kExchanges = 64;
  endpoint_->SetReply("/silent", Reply::NeverAnswer());
  std::mutex mutex;
  std::vector<TokenResult> results;
  for (int i = 0; i < kExchanges; ++i) {
    client_->Send(FormPost(endpoint_->Url("/silent")), [&](TokenResult result) {
      const std::scoped_lock lock(mutex);
      results.push_back(std::move(result));
    });
  }
  ASSERT_TRUE(endpoint_->WaitForRequests(kExchanges, kSafetyBound));
  client_.reset();
  const std::scoped_lock lock(mutex);
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kExchanges));
  for (const TokenResult& result : results) {
    ASSERT_FALSE(result) << Describe(result);
    EXPECT_EQ(result.error().message,
              SendFailureText("/silent", "canceled because the service is stopping"));
  }
}

TEST(TokenClientFailureTest, RefusedConnection) {
  const auto client = PlainClient();
  const ClosedPort closed;
  const int port = closed.port();
  const std::string url = fmt::format("http://127.0.0.1:{}/token", port);
  const TokenResult result = SendAndWait(*client, FormPost(url));
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend);
  EXPECT_EQ(result.error().message,
            fmt::format("Post \"{}\": connection refused by 127.0.0.1:{}", url, port));
}

TEST(TokenClientFailureTest, AddressesThatCannotBeSentTo) {
  const auto client = PlainClient();
  struct Case {
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", R"(Post "": unsupported scheme "")"},
      {"/OidcToken.aspx", R"(Post "/OidcToken.aspx": unsupported scheme "")"},
      {"ftp://127.0.0.1/token", R"(Post "ftp://127.0.0.1/token": unsupported scheme "ftp")"},
      {"HTTP:///token", R"(Post "http:///token": no host in the address)"},
      {"http://127.0.0.1:0/token", R"(Post "http://127.0.0.1:0/token": invalid port "0")"},
      {"http://127.0.0.1:65536/token",
       R"(Post "http://127.0.0.1:65536/token": invalid port "65536")"},
      {"http://user:secret@127.0.0.1:0/token",
       R"(Post "http://user:***@127.0.0.1:0/token": invalid port "0")"},
  };
  for (const Case& c : cases) {
    const TokenResult result = SendAndWait(*client, FormPost(c.url));
    ASSERT_FALSE(result) << c.url << ": " << Describe(result);
    EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend) << c.url;
    EXPECT_EQ(result.error().message, c.message) << c.url;
  }
}

TEST(TokenClientFailureTest, AddressThatIsNoUrlFailsTheBuild) {
  const auto client = PlainClient();
  for (const std::string url :
       {"http://127.0.0.1/%zz", "http://127.0.0.1/token\x01", "http://exa mple.com/token",
        "http://[::1/token", ":token", "http://127.0.0.1:port/token"}) {
    const TokenResult result = SendAndWait(*client, FormPost(url));
    ASSERT_FALSE(result) << url << ": " << Describe(result);
    EXPECT_EQ(result.error().kind, TokenFailure::Kind::kBuild) << url;
    EXPECT_TRUE(result.error().message.starts_with("invalid address ")) << result.error().message;
  }
}

TEST(TokenClientProxyTest, PlainRequestsGoThroughTheProxyFromTheEnvironment) {
  const auto proxy = StartPlainEndpoint();
  ASSERT_NE(proxy, nullptr);
  proxy->SetReply("/token", Reply::Status("201 Created"));
  // The proxy is the only thing contacted: the token host's name is never looked up here.
  const auto client = MakeTokenClient(platform::FixedEnvironment({{"HTTP_PROXY", proxy->Url("")}}));
  const TokenResult result = SendAndWait(*client, FormPost("http://idp.invalid/token"));
  ASSERT_TRUE(result) << Describe(result);
  EXPECT_EQ(result->status_line, "201 Created");
  const auto requests = proxy->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The absolute form may name the default port or leave it out (RFC 9112 section 3.2.2).
  EXPECT_THAT(requests[0].target,
              ::testing::AnyOf("http://idp.invalid/token", "http://idp.invalid:80/token"));
  EXPECT_EQ(requests[0].Header("Host"), "idp.invalid");
  EXPECT_EQ(requests[0].body, kForm);
}

TEST(TokenClientProxyTest, AnUnreachableProxyIsNamed) {
  const ClosedPort closed;
  const int port = closed.port();
  const auto client = MakeTokenClient(
      platform::FixedEnvironment({{"HTTP_PROXY", fmt::format("http://127.0.0.1:{}", port)}}));
  const TokenResult result = SendAndWait(*client, FormPost("http://idp.invalid/token"));
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().message,
            fmt::format("Post \"http://idp.invalid/token\": proxy: connection refused by "
                        "127.0.0.1:{}",
                        port));
}

TEST_P(TokenClientContract, RedirectsThatWouldExposeTheFormAreRefused) {
  // Another port is another origin.
  const auto other = GetParam().start_endpoint();
  other->SetReply("/to", Reply::Status("200 OK"));
  endpoint_->SetReply("/to", Reply::Status("200 OK"));
  const bool secure = endpoint_->Url("").starts_with("https:");
  const std::string same_address = fmt::format("127.0.0.1:{}", endpoint_->Port());
  struct Case {
    int status;
    std::string location;
    std::string_view reason;
  };
  std::vector<Case> cases = {
      {307, other->Url("/to"), kRedirectFormToOtherOriginReason},
      {308, other->Url("/to"), kRedirectFormToOtherOriginReason},
      {302, fmt::format("http://user:password@{}/to", same_address), kRedirectWithUserInfoReason},
      {307, fmt::format("//user@{}/to", same_address), kRedirectWithUserInfoReason},
  };
  if (secure) {
    cases.push_back({302, fmt::format("http://{}/to", same_address), kRedirectToPlainHttpReason});
    cases.push_back({307, fmt::format("http://{}/to", same_address), kRedirectToPlainHttpReason});
  }
  for (const Case& c : cases) {
    const std::string context = fmt::format("{} to {}", c.status, c.location);
    endpoint_->SetReply("/from", Reply::Redirect(c.status, c.location));
    const std::size_t before = endpoint_->Requests().size();
    const TokenResult result = Post("/from");
    ASSERT_FALSE(result) << context << ": " << Describe(result);
    EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend) << context;
    EXPECT_EQ(result.error().message, SendFailureText("/from", c.reason)) << context;
    EXPECT_EQ(endpoint_->Requests().size(), before + 1) << context << ": the redirect was followed";
  }
  EXPECT_TRUE(other->Requests().empty());
}

TEST_P(TokenClientContract, RedirectsWithoutTheFormMayLeaveTheOrigin) {
  const auto other = GetParam().start_endpoint();
  // A 303 drops the form; a 307 after it repeats a GET without one, to any origin.
  endpoint_->SetReply("/see-other", Reply::Redirect(303, other->Url("/temporary")));
  other->SetReply("/temporary", Reply::Redirect(307, endpoint_->Url("/to")));
  endpoint_->SetReply("/to", Reply::Status("200 OK"));
  const TokenResult result = Post("/see-other");
  ASSERT_TRUE(result) << Describe(result);
  EXPECT_EQ(result->status, 200);
  const auto requests = endpoint_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  ASSERT_EQ(other->Requests().size(), 1u);
  EXPECT_EQ(other->Requests()[0].method, "GET");
}

}  // namespace
}  // namespace quenlith::token_exchange::contract
