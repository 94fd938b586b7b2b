#include "platform/token_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

#include "platform/proxy_environment.h"
#include "support/fake_token_endpoint.h"
#include "support/test_certificates.h"

namespace quenlith::platform {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using support::CertificateAndKey;
using support::FakeTokenEndpoint;
using support::Reply;
using support::SharedTestCertificates;

// Safety bounds only: every exchange below ends long before them unless something is broken.
constexpr std::chrono::seconds kSafetyBound{30};
// Short enough to keep the time-limit tests cheap, long enough for a loopback exchange.
constexpr std::chrono::milliseconds kShortLimit = 300ms;
constexpr std::chrono::milliseconds kFullLimit = 10s;
constexpr char kFormType[] = "application/x-www-form-urlencoded";
constexpr char kForm[] = "client_id=app&code=abc&code_verifier=xyz&grant_type=authorization_code";
constexpr char kDeadline[] =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr char kCertificateFailure[] = "tls: failed to verify certificate: x509: ";

enum class Transport { kPlain, kTls };

std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kPlain ? "Http" : "Https";
}

std::unique_ptr<FakeTokenEndpoint> StartEndpoint(std::optional<CertificateAndKey> tls) {
  auto endpoint = FakeTokenEndpoint::Start(std::move(tls));
  if (!endpoint) {
    ADD_FAILURE() << "fake endpoint: " << endpoint.error().message;
    return nullptr;
  }
  return std::move(*endpoint);
}

std::unique_ptr<FakeTokenEndpoint> StartEndpoint(Transport transport) {
  if (transport == Transport::kPlain) return StartEndpoint(std::nullopt);
  return StartEndpoint(SharedTestCertificates().server);
}

// A client that trusts the test CA, as a deployment would through SSL_CERT_FILE.
std::unique_ptr<TokenClient> TrustingClient() {
  return MakeTokenClient(FixedEnvironment({{"SSL_CERT_FILE", SharedTestCertificates().ca_file}}));
}

TokenRequest FormPost(std::string url, std::chrono::milliseconds limit = kFullLimit) {
  return TokenRequest{
      .url = std::move(url), .content_type = kFormType, .body = kForm, .time_limit = limit};
}

TokenResult PostAndWait(TokenClient& client, TokenRequest request) {
  // Shared, so that a completion after the bound still has somewhere to go.
  auto promise = std::make_shared<std::promise<TokenResult>>();
  auto future = promise->get_future();
  client.Post(std::move(request),
              [promise](TokenResult result) { promise->set_value(std::move(result)); });
  if (future.wait_for(kSafetyBound) != std::future_status::ready) {
    ADD_FAILURE() << "the exchange did not complete";
    return std::unexpected(TokenFailure{TokenFailure::Kind::kSend, "did not complete"});
  }
  return future.get();
}

std::string Describe(const TokenResult& result) {
  if (result) return fmt::format("answer {} \"{}\"", result->status, result->status_line);
  return fmt::format("failure {} \"{}\"", static_cast<int>(result.error().kind),
                     result.error().message);
}

// A port on 127.0.0.1 that nothing listens on: bound, then released.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  return ntohs(address.sin_port);
}

class TokenClientTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    endpoint_ = StartEndpoint(GetParam());
    ASSERT_NE(endpoint_, nullptr);
    client_ = TrustingClient();
  }

  TokenResult Post(std::string_view path, std::chrono::milliseconds limit = kFullLimit) {
    return PostAndWait(*client_, FormPost(endpoint_->Url(path), limit));
  }

  std::string SendFailureText(std::string_view path, std::string_view reason) const {
    return fmt::format("Post \"{}\": {}", endpoint_->Url(path), reason);
  }

  std::unique_ptr<FakeTokenEndpoint> endpoint_;
  std::unique_ptr<TokenClient> client_;
};

INSTANTIATE_TEST_SUITE_P(Transports, TokenClientTest,
                         ::testing::Values(Transport::kPlain, Transport::kTls), TransportName);

TEST_P(TokenClientTest, FinalStatusAndStatusLineAsSent) {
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
      {"418 I'm a teapot", "", 418},
      {"500 Internal Server Error", "", 500},
      {"200", "", 200},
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
  }
}

TEST_P(TokenClientTest, LargeAcceptedBodyIsReadToTheEnd) {
  constexpr std::size_t kLargeBody = 4 * 1024 * 1024;
  endpoint_->SetReply("/token", Reply::Status("200 OK", std::string(kLargeBody, 'x')));
  const TokenResult result = Post("/token");
  ASSERT_TRUE(result) << Describe(result);
  EXPECT_EQ(result->status, 200);
}

TEST_P(TokenClientTest, SendsTheFormWithItsOwnHeadersOnly) {
  // Large enough that curl would ask for "100 Continue" unless told not to.
  const std::string body = std::string(kForm) + "&padding=" + std::string(4096, 'p');
  endpoint_->SetReply("/site1/OidcToken.aspx", Reply::Status("200 OK"));
  const TokenResult result =
      PostAndWait(*client_, TokenRequest{.url = endpoint_->Url("/site1/OidcToken.aspx"),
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

TEST_P(TokenClientTest, RedirectsChooseTheNextMethod) {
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
    } else {
      EXPECT_EQ(followed.body, "") << c.status;
      EXPECT_EQ(followed.Header("Content-Length"), std::nullopt) << c.status;
    }
  }
}

TEST_P(TokenClientTest, StatusIsTheLastAnswers) {
  endpoint_->SetReply("/moved", Reply::Redirect(307, "/refuse"));
  endpoint_->SetReply("/refuse", Reply::Status("400 Bad Request"));
  const TokenResult result = Post("/moved");
  ASSERT_TRUE(result) << Describe(result);
  EXPECT_EQ(result->status_line, "400 Bad Request");
}

TEST_P(TokenClientTest, FollowsTenRedirectsAndStopsAtTheEleventh) {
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

TEST_P(TokenClientTest, RedirectLoopFails) {
  endpoint_->SetReply("/loop", Reply::Redirect(308, endpoint_->Url("/loop")));
  const TokenResult result = Post("/loop");
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().message, SendFailureText("/loop", "stopped after 10 redirects"));
}

TEST_P(TokenClientTest, FailureNamesTheRedirectTarget) {
  const int port = ClosedPort();
  const std::string gone = fmt::format("http://127.0.0.1:{}/gone", port);
  endpoint_->SetReply("/moved", Reply::Redirect(302, gone));
  const TokenResult result = Post("/moved");
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend);
  EXPECT_EQ(
      result.error().message,
      fmt::format("Post \"{}\": dial tcp 127.0.0.1:{}: connect: connection refused", gone, port));
}

TEST_P(TokenClientTest, NoCookieIsKept) {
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

TEST_P(TokenClientTest, ConnectionClosedWithoutAnswerFailsTheSend) {
  endpoint_->SetReply("/token", Reply::CloseWithoutAnswer());
  const TokenResult result = Post("/token");
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend);
  EXPECT_EQ(result.error().message, SendFailureText("/token", "EOF"));
}

TEST_P(TokenClientTest, TimeLimitBeforeTheHeaderFailsTheSend) {
  Reply late = Reply::Status("200 OK");
  late.delay_before_header = kSafetyBound;  // cut short by the endpoint's shutdown
  endpoint_->SetReply("/late", late);
  endpoint_->SetReply("/silent", Reply::NeverAnswer());
  for (const char* path : {"/late", "/silent"}) {
    const TokenResult result = Post(path, kShortLimit);
    ASSERT_FALSE(result) << path << ": " << Describe(result);
    EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend) << path;
    EXPECT_EQ(result.error().message, SendFailureText(path, kDeadline));
  }
}

TEST_P(TokenClientTest, TimeLimitCoversEveryRedirect) {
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
  EXPECT_TRUE(result.error().message.ends_with(kDeadline)) << result.error().message;
}

TEST_P(TokenClientTest, TimeLimitWhileReadingAnAcceptedBodyFailsTheRead) {
  Reply trickle = Reply::Status("200 OK", std::string(1000, 'x'));
  trickle.body_byte_interval = 100ms;  // the whole body would take 100 s
  endpoint_->SetReply("/trickle", trickle);
  const TokenResult result = Post("/trickle", kShortLimit);
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().kind, TokenFailure::Kind::kReadBody);
}

TEST_P(TokenClientTest, RefusalCompletesWithoutItsBody) {
  // The body would take far longer than the limit; only the header is waited for.
  Reply refusal = Reply::Status("400 Bad Request", std::string(1000, 'x'));
  refusal.body_byte_interval = 1s;
  endpoint_->SetReply("/refuse", refusal);
  const TokenResult result = Post("/refuse", 5s);
  ASSERT_TRUE(result) << Describe(result);
  EXPECT_EQ(result->status_line, "400 Bad Request");
}

TEST_P(TokenClientTest, ManyExchangesAtOnceAllComplete) {
  constexpr int kExchanges = 200;
  Reply slow = Reply::Status("200 OK", "{}");
  slow.delay_before_header = 200ms;
  endpoint_->SetReply("/slow", slow);

  std::mutex mutex;
  std::condition_variable all_done;
  int completed = 0;
  int accepted = 0;
  for (int i = 0; i < kExchanges; ++i) {
    client_->Post(FormPost(endpoint_->Url("/slow")), [&](TokenResult result) {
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

TEST_P(TokenClientTest, DestroyingTheClientCompletesExchangesInFlight) {
  endpoint_->SetReply("/silent", Reply::NeverAnswer());
  auto promise = std::make_shared<std::promise<TokenResult>>();
  auto future = promise->get_future();
  client_->Post(FormPost(endpoint_->Url("/silent")),
                [promise](TokenResult result) { promise->set_value(std::move(result)); });
  ASSERT_TRUE(endpoint_->WaitForRequests(1, kSafetyBound));
  client_.reset();
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  const TokenResult result = future.get();
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend);
  EXPECT_EQ(result.error().message, SendFailureText("/silent", "context canceled"));
}

TEST(TokenClientFailureTest, RefusedConnection) {
  const auto client = TrustingClient();
  const int port = ClosedPort();
  const std::string url = fmt::format("http://127.0.0.1:{}/token", port);
  const TokenResult result = PostAndWait(*client, FormPost(url));
  ASSERT_FALSE(result) << Describe(result);
  EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend);
  EXPECT_EQ(
      result.error().message,
      fmt::format("Post \"{}\": dial tcp 127.0.0.1:{}: connect: connection refused", url, port));
}

TEST(TokenClientFailureTest, AddressWithoutUsableSchemeOrHost) {
  const auto client = TrustingClient();
  struct Case {
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", R"(Post "": unsupported protocol scheme "")"},
      {"/OidcToken.aspx", R"(Post "/OidcToken.aspx": unsupported protocol scheme "")"},
      {"ftp://127.0.0.1/token",
       R"(Post "ftp://127.0.0.1/token": unsupported protocol scheme "ftp")"},
      {"http:///token", R"(Post "http:///token": http: no Host in request URL)"},
  };
  for (const Case& c : cases) {
    const TokenResult result = PostAndWait(*client, FormPost(c.url));
    ASSERT_FALSE(result) << c.url << ": " << Describe(result);
    EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend) << c.url;
    EXPECT_EQ(result.error().message, c.message) << c.url;
  }
}

TEST(TokenClientFailureTest, AddressThatIsNoUrlFailsTheBuild) {
  const auto client = TrustingClient();
  for (const std::string url :
       {"http://127.0.0.1/%zz", "http://127.0.0.1/token\x01", "http://exa mple.com/token",
        "http://[::1/token", ":token", "http://127.0.0.1:port/token"}) {
    const TokenResult result = PostAndWait(*client, FormPost(url));
    ASSERT_FALSE(result) << url << ": " << Describe(result);
    EXPECT_EQ(result.error().kind, TokenFailure::Kind::kBuild) << url;
  }
}

TEST(TokenClientFailureTest, CertificatesThatDoNotVerify) {
  const auto& certificates = SharedTestCertificates();
  struct Case {
    std::string name;
    const CertificateAndKey* served;
    bool trust_test_ca;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"CA not trusted", &certificates.server, false, "certificate signed by unknown authority"},
      {"self-signed", &certificates.self_signed, true, "certificate signed by unknown authority"},
      {"other host", &certificates.wrong_host, true, "certificate is not valid for 127.0.0.1"},
      {"expired", &certificates.expired, true, "certificate has expired or is not yet valid"},
  };
  const auto trusting = TrustingClient();
  const auto system_roots_only = MakeTokenClient(FixedEnvironment({}));
  for (const Case& c : cases) {
    const auto endpoint = StartEndpoint(*c.served);
    ASSERT_NE(endpoint, nullptr);
    endpoint->SetReply("/token", Reply::Status("200 OK"));
    TokenClient& client = c.trust_test_ca ? *trusting : *system_roots_only;
    const TokenResult result = PostAndWait(client, FormPost(endpoint->Url("/token")));
    ASSERT_FALSE(result) << c.name << ": " << Describe(result);
    EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend) << c.name;
    EXPECT_EQ(result.error().message, fmt::format("Post \"{}\": {}{}", endpoint->Url("/token"),
                                                  kCertificateFailure, c.reason))
        << c.name;
    EXPECT_TRUE(endpoint->Requests().empty()) << c.name;
  }
}

TEST(TokenClientProxyTest, PlainRequestsGoThroughTheProxyFromTheEnvironment) {
  const auto proxy = StartEndpoint(std::nullopt);
  ASSERT_NE(proxy, nullptr);
  proxy->SetReply("/token", Reply::Status("201 Created"));
  // The proxy is the only thing contacted: the token host's name is never looked up here.
  const auto client = MakeTokenClient(FixedEnvironment({{"HTTP_PROXY", proxy->Url("")}}));
  const TokenResult result = PostAndWait(*client, FormPost("http://idp.invalid/token"));
  ASSERT_TRUE(result) << Describe(result);
  EXPECT_EQ(result->status_line, "201 Created");
  const auto requests = proxy->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "http://idp.invalid/token");
  EXPECT_EQ(requests[0].Header("Host"), "idp.invalid");
  EXPECT_EQ(requests[0].body, kForm);
}

}  // namespace
}  // namespace quenlith::platform
