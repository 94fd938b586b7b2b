// Hardening of the service against clients and providers that misbehave: one row per fault,
// each against a fresh service, with the caller and provider gates both unset and set.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/fault_fixture.h"
#include "support/fake_token_endpoint.h"
#include "support/http_client.h"
#include "support/login_helpers.h"

namespace quenlith::e2e {
namespace {

using support::HttpConnection;
using support::Reply;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr std::string_view kInForce = "Optional settings in force: ";

/// Which gates a row's service runs with.
enum class Gates {
  kUnset,
  kOpenToThisTest,    // both set, and this test's address and provider pass them
  kClosedToThisTest,  // both set, and neither this test's address nor its provider pass
};

std::string_view GatesName(Gates gates) {
  switch (gates) {
    case Gates::kUnset:
      return "gates_unset";
    case Gates::kOpenToThisTest:
      return "gates_open";
    case Gates::kClosedToThisTest:
      return "gates_closed";
  }
  return "";
}

class HardeningTest;

struct Row {
  const char* name;
  Gates gates;
  void (*check)(HardeningTest& test);
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name << "/" << GatesName(row.gates); }

class HardeningTest : public FaultTest, public ::testing::WithParamInterface<Row> {
 public:
  // The rows are functions of their own: they reach the fixture's steps through these.
  using FaultTest::AuditOutputs;
  using FaultTest::directory;
  using FaultTest::Launch;
  using FaultTest::port;
  using FaultTest::process;
  using FaultTest::provider;
  using FaultTest::StopService;
  void StartWithGates(support::LaunchOptions options = {}) {
    StartProvider();
    if (HasFatalFailure()) return;
    switch (GetParam().gates) {
      case Gates::kUnset:
        break;
      case Gates::kOpenToThisTest:
        options.environment.emplace_back("ALLOWED_PROVIDERS", provider().Url("/site1/"));
        options.environment.emplace_back("ALLOWED_CALLERS", "127.0.0.0/8 ::1/128");
        break;
      case Gates::kClosedToThisTest:
        options.environment.emplace_back("ALLOWED_PROVIDERS", "https://idp.example/site1");
        options.environment.emplace_back("ALLOWED_CALLERS", "10.0.0.0/8 fd00::/8");
        break;
    }
    StartService(std::move(options));
  }

  /// Sends `bytes` on a new connection and reads until the service closes it.
  std::string SendAndDrain(std::string_view bytes) {
    auto connection = HttpConnection::Connect("127.0.0.1", port());
    EXPECT_TRUE(connection) << connection.error().message;
    if (!connection) return {};
    (void)connection->Send(bytes);  // the service may refuse before it has read everything
    auto drained = connection->ReadUntilClose();
    EXPECT_TRUE(drained) << drained.error().message;
    EXPECT_TRUE(drained && drained->closed_by_peer) << "the connection stayed open";
    return drained ? drained->bytes : std::string();
  }

  std::string Log() {
    auto text = support::WaitForLogText(directory().LogFilePath(), "");
    return text ? *text : std::string();
  }

  /// Waits until the log holds `needle`; returns the log then.
  std::string LogWith(std::string_view needle) {
    auto text = support::WaitForLogText(directory().LogFilePath(), needle);
    EXPECT_TRUE(text) << text.error().message;
    return text ? *text : std::string();
  }

  /// An /alive sent after a row's requests: the service still serves.
  void ExpectStillServing() {
    auto alive = support::HttpGet(port(), "/alive");
    ASSERT_TRUE(alive) << alive.error().message;
    EXPECT_EQ(alive->status, 200);
  }

  bool Closed() const { return GetParam().gates == Gates::kClosedToThisTest; }
};

std::string Head(std::string_view request_line, std::string_view fields = "Host: x\r\n") {
  return std::string(request_line) + "\r\n" + std::string(fields) + "\r\n";
}

std::string FirstLine(std::string_view answer) {
  return std::string(answer.substr(0, answer.find("\r\n")));
}

// 1. A request head is at most 16 KiB: one over it is answered 431 and closed, one just under
// it is served, and what it makes the service log stays as small.
void HeadLimit(HardeningTest& t) {
  t.StartWithGates();
  if (t.HasFatalFailure()) return;
  const std::string url = t.provider().Url("/site1/");
  const std::string start = "GET /requestOIDC?url=" + url + "&appid=";
  const std::string over = start + std::string(kHeadLimit, 'a') + " HTTP/1.1";
  EXPECT_EQ(FirstLine(t.SendAndDrain(Head(over))), "HTTP/1.1 431 Request Header Fields Too Large");

  const std::string under = start + std::string(kHeadLimit - start.size() - 200, 'b') + " HTTP/1.1";
  const std::string answer = t.SendAndDrain(Head(under, "Host: x\r\nConnection: close\r\n"));
  if (t.Closed()) {
    EXPECT_EQ(FirstLine(answer), "HTTP/1.1 403 Forbidden");
  } else {
    EXPECT_EQ(FirstLine(answer), "HTTP/1.1 200 OK");
    const std::string log = t.LogWith("OIDCRequest created");
    for (const std::string& line : CompleteLines(log)) {
      EXPECT_LT(line.size(), 2 * kHeadLimit) << line.substr(0, 200);
    }
  }
  t.ExpectStillServing();
  t.StopService();
}

std::size_t CountOf(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// 2. Standard output on a pipe whose reader has gone: the service serves on instead of dying of
// SIGPIPE, the log file still gets every request line, and the service stops cleanly.
void ClosedStandardOutput(HardeningTest& t) {
  const std::string fifo = t.directory().root() + "/stdout.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading first, so that the service's open for writing does not wait.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  t.StartWithGates({.stdout_path = fifo});
  ::close(reader);
  // Later reads of the captured output find an empty file, never a pipe without a writer.
  ::unlink(fifo.c_str());
  {
    const int placeholder = ::open(fifo.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ::close(placeholder);
  }
  if (t.HasFatalFailure()) return;
  for (int i = 0; i < 3; ++i) {
    auto alive = support::HttpGet(t.port(), "/alive");
    ASSERT_TRUE(alive) << "request " << i << ": " << alive.error().message;
    EXPECT_EQ(alive->status, 200);
  }
  auto status = support::HttpGet(t.port(), "/checkStatus?uuid=gone");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->status, t.Closed() ? 403 : 404);
  EXPECT_TRUE(t.process().child().IsRunning());
  t.StopService();
  // Stopped, so every line is written; a line may follow the answer of the next request.
  auto log = support::ReadWholeFile(t.directory().LogFilePath());
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_EQ(CountOf(*log, "\"/alive\""), 3U) << *log;
}

// 3. Framing that would let a body pass for the next request is refused and the connection
// closed: 501 for a transfer coding other than "chunked" alone, 400 for a missing or repeated
// Host in HTTP/1.1. Sound framing is served as before.
void StrictFraming(HardeningTest& t) {
  t.StartWithGates();
  if (t.HasFatalFailure()) return;
  const std::string smuggled = "GET /checkStatus?uuid=smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* name;
    std::string bytes;
    const char* status_line;
  } cases[] = {
      {"unknown coding",
       Head("POST /alive HTTP/1.1", "Host: x\r\nTransfer-Encoding: xchunked\r\n") + smuggled,
       "HTTP/1.1 501 Not Implemented"},
      {"two codings",
       Head("POST /alive HTTP/1.1", "Host: x\r\nTransfer-Encoding: chunked, identity\r\n") +
           smuggled,
       "HTTP/1.1 501 Not Implemented"},
      {"gzip then chunked",
       Head("POST /alive HTTP/1.1", "Host: x\r\nTransfer-Encoding: gzip, chunked\r\n") +
           "0\r\n\r\n" + smuggled,
       "HTTP/1.1 501 Not Implemented"},
      {"two coding fields",
       Head("POST /alive HTTP/1.1",
            "Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") +
           "0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request"},  // refused by the parser itself, which also sees it first
      {"identity",
       Head("POST /alive HTTP/1.1", "Host: x\r\nTransfer-Encoding: identity\r\n") + smuggled,
       "HTTP/1.1 501 Not Implemented"},
      {"no host", Head("GET /alive HTTP/1.1", "") + smuggled, "HTTP/1.1 400 Bad Request"},
      {"two hosts", Head("GET /alive HTTP/1.1", "Host: a\r\nHost: b\r\n") + smuggled,
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    const std::string answer = t.SendAndDrain(c.bytes);
    EXPECT_EQ(FirstLine(answer), c.status_line) << c.name;
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n")) << c.name;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << c.name << ": a second answer";
  }
  // Served as before: chunked in any letter case, and HTTP/1.0 without Host.
  EXPECT_EQ(FirstLine(t.SendAndDrain(Head("POST /alive HTTP/1.1",
                                          "Host: x\r\nTransfer-Encoding: Chunked\r\nConnection: "
                                          "close\r\n") +
                                     "3\r\nabc\r\n0\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(FirstLine(t.SendAndDrain(Head("GET /alive HTTP/1.0", ""))), "HTTP/1.0 200 OK");
  t.ExpectStillServing();
  EXPECT_EQ(t.Log().find("smuggled"), std::string::npos) << t.Log();
  t.StopService();
}

// 4. 8-bit controls, their UTF-8 form and bytes that are not UTF-8 reach the log escaped; other
// text is kept.
void LogEscapes(HardeningTest& t) {
  t.StartWithGates();
  if (t.HasFatalFailure()) return;
  auto answer = support::HttpGet(t.port(), "/oidc?uuid=a%9B%C2%9B[2J%FF%C3%A9z");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 500);
  const std::string log = t.LogWith("Received UUID: ");
  EXPECT_THAT(log, HasSubstr("Received UUID: a\\x9b\\xc2\\x9b[2J\\xff\xc3\xa9z\n"));
  for (const char raw : {'\x9b', '\xff'}) {
    EXPECT_EQ(log.find(raw), std::string::npos);
  }
  t.StopService();
}

// 5. Connection limits leave sound clients alone: with the shipped limits (60 s for a request,
// 75 s idle; proven with short limits by the server's unit tests) a kept-alive connection serves
// request after request, and many unfinished heads do not keep others out.
void ConnectionLimits(HardeningTest& t) {
  t.StartWithGates();
  if (t.HasFatalFailure()) return;
  std::vector<HttpConnection> unfinished;
  for (int i = 0; i < 50; ++i) {
    auto connection = HttpConnection::Connect("127.0.0.1", t.port());
    ASSERT_TRUE(connection) << connection.error().message;
    ASSERT_TRUE(connection->Send("GET /alive HTTP/1.1\r\nX-Unfinished: "));
    unfinished.push_back(std::move(*connection));
  }
  auto kept = HttpConnection::Connect("127.0.0.1", t.port());
  ASSERT_TRUE(kept) << kept.error().message;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(kept->Send("GET /alive HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = kept->ReadResponse();
    ASSERT_TRUE(answer) << "request " << i << ": " << answer.error().message;
    EXPECT_EQ(answer->status, 200);
  }
  unfinished.clear();
  t.StopService();
}

// 6. Redirects of the token request that would send the form to another origin, or turn a
// Location's user information into credentials, are refused: 502, and nothing reaches the
// target.
void TokenRedirects(HardeningTest& t) {
  t.StartWithGates();
  if (t.HasFatalFailure()) return;
  auto elsewhere = support::FakeTokenEndpoint::Start();
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  const std::string token_url = t.provider().Url(kTokenPath);
  const std::string with_user =
      "http://user:password@127.0.0.1:" + std::to_string(t.provider().Port()) + "/elsewhere";
  const struct {
    int status;
    std::string location;
    const char* reason;
  } cases[] = {
      {307, (*elsewhere)->Url("/token"),
       "redirect that repeats the form to another origin refused"},
      {308, (*elsewhere)->Url("/token"),
       "redirect that repeats the form to another origin refused"},
      {302, with_user, "redirect to an address with user information refused"},
  };
  for (const auto& c : cases) {
    t.provider().SetReply(std::string(kTokenPath), Reply::Redirect(c.status, c.location));
    auto uuid = StartLogin(t.port(), t.provider().Url(kProviderBase));
    if (t.Closed()) {
      ASSERT_FALSE(uuid);
      EXPECT_THAT(uuid.error().message, HasSubstr("403"));
      continue;
    }
    ASSERT_TRUE(uuid) << uuid.error().message;
    auto answer = SendCallback(t.port(), *uuid);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 502) << c.location;
    EXPECT_EQ(answer->body, "{\"details\":\"Post \\\"" + token_url + "\\\": " + c.reason +
                                "\",\"error\":\"POST request failed\"}");
    EXPECT_EQ(StatusOf(t.port(), *uuid), kPendingStatus);
  }
  EXPECT_TRUE((*elsewhere)->Requests().empty());
  t.AuditOutputs();
  t.StopService();
}

// 7. ALLOWED_PROVIDERS: /requestOIDC refuses a provider outside the list with 400, stores
// nothing and logs one line; unset, any provider is taken.
void ProviderGate(HardeningTest& t) {
  t.StartWithGates();
  if (t.HasFatalFailure()) return;
  const std::string port = std::to_string(t.provider().Port());
  const struct {
    const char* name;
    std::string url;
    bool listed;
  } cases[] = {
      {"listed", t.provider().Url("/site1/"), true},
      {"below the prefix", t.provider().Url("/site1/deeper/"), true},
      {"upper-case host", "http://LOCALHOST:" + port + "/site1/", false},
      {"next to the prefix", t.provider().Url("/site10/"), false},
      {"another port", "http://127.0.0.1:1/site1/", false},
      {"user information", "http://u:p@127.0.0.1:" + port + "/site1/", false},
      {"climbing out", t.provider().Url("/site1/%2e%2e/other/"), false},
      {"another host", "https://evil.example/site1/", false},
  };
  int refusals = 0;
  for (const auto& c : cases) {
    auto answer =
        support::HttpGet(t.port(), "/requestOIDC?appid=app&url=" + support::FormEscape(c.url));
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
    if (t.Closed()) {
      EXPECT_EQ(answer->status, 403) << c.name;  // the caller gate comes first
    } else if (c.listed || t.GetParam().gates == Gates::kUnset) {
      EXPECT_EQ(answer->status, 200) << c.name << ": " << answer->body;
    } else {
      ++refusals;
      EXPECT_EQ(answer->status, 400) << c.name;
      EXPECT_EQ(answer->body, R"({"error":"Provider not allowed"})") << c.name;
    }
  }
  // Log lines are written a moment after their answers: once the line of a request sent after
  // the rows is there, every line before it is too.
  ASSERT_TRUE(support::HttpGet(t.port(), "/after-the-rows"));
  const std::string log = t.LogWith("\"/after-the-rows\"");
  std::size_t refused_lines = 0;
  for (std::size_t at = log.find("Provider refused"); at != std::string::npos;
       at = log.find("Provider refused", at + 1)) {
    ++refused_lines;
  }
  EXPECT_EQ(refused_lines, static_cast<std::size_t>(refusals)) << log;
  if (refusals > 0) {
    // Nothing stored for a refused provider: one record per listed one.
    std::size_t created = 0;
    for (std::size_t at = log.find("OIDCRequest created"); at != std::string::npos;
         at = log.find("OIDCRequest created", at + 1)) {
      ++created;
    }
    EXPECT_EQ(created, 2u) << log;
    EXPECT_THAT(
        log,
        HasSubstr("Provider refused, not in ALLOWED_PROVIDERS: https://evil.example/site1/\n"));
  }
  t.StopService();
}

// 8. ALLOWED_CALLERS: /requestOIDC and /checkStatus answer 403 to a peer outside the networks,
// whatever a forwarded header claims; /alive, /oidc and /callback stay open to all.
void CallerGate(HardeningTest& t) {
  t.StartWithGates();
  if (t.HasFatalFailure()) return;
  const struct {
    const char* target;
    bool gated;
    int open_status;
  } cases[] = {
      {"/requestOIDC?appid=app&url=http://127.0.0.1:1/site1/", true, 0},
      {"/checkStatus?uuid=missing", true, 404},
      {"/alive", false, 200},
      {"/oidc?uuid=missing", false, 500},
      {"/callback?state=missing&code=x", false, 0},
  };
  for (const auto& c : cases) {
    auto answer = support::HttpGet(t.port(), c.target,
                                   "X-Forwarded-For: 10.1.2.3\r\nX-Real-IP: 10.1.2.3\r\n");
    ASSERT_TRUE(answer) << c.target << ": " << answer.error().message;
    if (c.gated && t.Closed()) {
      EXPECT_EQ(answer->status, 403) << c.target;
      EXPECT_EQ(answer->body, R"({"error":"Caller not allowed"})") << c.target;
    } else {
      EXPECT_NE(answer->status, 403) << c.target;
      if (c.open_status != 0) {
        EXPECT_EQ(answer->status, c.open_status) << c.target;
      }
    }
  }
  t.StopService();
}

// 7 and 8: an entry that is not a base address or a network ends start-up with one clear line;
// valid ones are named in the line of optional settings in force.
void GateSettings(HardeningTest& t) {
  const bool set = t.GetParam().gates != Gates::kUnset;
  t.StartWithGates();
  if (t.HasFatalFailure()) return;
  const std::string early = t.process().Stderr() + t.process().Stdout();
  if (set) {
    EXPECT_THAT(early, HasSubstr(std::string(kInForce) + "ALLOWED_PROVIDERS="));
    EXPECT_THAT(early, HasSubstr(", ALLOWED_CALLERS="));
  } else {
    EXPECT_EQ(early.find(kInForce), std::string::npos) << early;
  }
  t.StopService();

  const struct {
    const char* name;
    const char* value;
    const char* line;
  } bad[] = {
      {"ALLOWED_PROVIDERS", "idp.example/site1",
       "Invalid ALLOWED_PROVIDERS: \"idp.example/site1\" is not a provider base address (http or "
       "https, host, optional port and path)"},
      {"ALLOWED_PROVIDERS", "https://user:secret@idp.example",
       "Invalid ALLOWED_PROVIDERS: \"https://user:****@idp.example\" is not a provider base "
       "address (http or https, host, optional port and path)"},
      {"ALLOWED_CALLERS", "10.0.0.1/8",
       "Invalid ALLOWED_CALLERS: \"10.0.0.1/8\" has bits set after its prefix"},
      {"ALLOWED_CALLERS", "localhost",
       "Invalid ALLOWED_CALLERS: \"localhost\" is not a network in CIDR form"},
  };
  for (const auto& c : bad) {
    auto launched = t.Launch({.environment = {{c.name, c.value}}});
    ASSERT_TRUE(launched) << launched.error().message;
    auto status = launched->WaitForExit();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->exit_code, 1) << c.value;
    EXPECT_THAT(launched->Stderr(), MatchesRegex("(.|\n)*" + RegexLiteral(c.line) + "\n"));
    EXPECT_EQ(launched->Stderr().find("secret"), std::string::npos);
    EXPECT_EQ(launched->Stdout().find("secret"), std::string::npos);
  }
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  const struct {
    const char* name;
    void (*check)(HardeningTest&);
  } cases[] = {
      {"1_head_limit", HeadLimit},
      {"2_closed_stdout", ClosedStandardOutput},
      {"3_strict_framing", StrictFraming},
      {"4_log_escapes", LogEscapes},
      {"5_connection_limits", ConnectionLimits},
      {"6_token_redirects", TokenRedirects},
      {"7_provider_gate", ProviderGate},
      {"8_caller_gate", CallerGate},
      {"7_8_gate_settings", GateSettings},
  };
  for (const auto& c : cases) {
    for (const Gates gates : {Gates::kUnset, Gates::kOpenToThisTest, Gates::kClosedToThisTest}) {
      rows.push_back({c.name, gates, c.check});
    }
  }
  return rows;
}

TEST_P(HardeningTest, Holds) { GetParam().check(*this); }

INSTANTIATE_TEST_SUITE_P(Cases, HardeningTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& row) {
                           return std::string(row.param.name) + "_" +
                                  std::string(GatesName(row.param.gates));
                         });

}  // namespace
}  // namespace quenlith::e2e
