// What callers see on the wire: /alive, the not-found answer, the trailing-slash redirect,
// connection handling and requests that are not HTTP.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "e2e/service_fixture.h"
#include "support/http_client.h"
#include "support/login_helpers.h"

namespace quenlith::e2e {
namespace {

using support::BodyRule;
using support::HttpConnection;
using support::HttpResponse;
using ::testing::StartsWith;

// 18 bytes with no line end; the Content-Length expected in `NotFoundTest` is this length and must
// change with it.
constexpr char kNotFoundBody[] = "404 page not found";
constexpr char kRedirectType[] = "text/html; charset=utf-8";

// Each line in `extra_header_lines` must bring its own `\r\n`, because the last `\r\n` added here
// is the blank line that ends the head. Without extra lines the result is the request line, Host
// and that blank line. No Connection header is added, so under HTTP/1.1 the connection stays open
// unless the caller asks otherwise.
std::string Request(std::string_view method, std::string_view target, uint16_t port,
                    std::string_view extra_header_lines = {}) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         std::string(extra_header_lines) + "\r\n";
}

// An explicit length of 0 without chunking lets a client on a kept connection know that the answer
// is over. The checks are EXPECTs, so one run reports all the headers that differ.
void ExpectEmptyOk(const HttpResponse& answer, std::string_view context) {
  EXPECT_EQ(answer.status, 200) << context << "\n" << answer.raw_head;
  EXPECT_EQ(answer.Header("Content-Length"), "0") << context << "\n" << answer.raw_head;
  EXPECT_EQ(answer.HeaderCount("Content-Type"), 0u) << context << "\n" << answer.raw_head;
  EXPECT_EQ(answer.HeaderCount("Transfer-Encoding"), 0u) << context << "\n" << answer.raw_head;
  EXPECT_EQ(answer.raw_body, "") << context;
}

// Adds nothing to the shared fixture but a suite name for the tests without parameters, as
// GoogleTest does not let TEST_F and TEST_P share one.
class HttpSurfaceTest : public SharedServiceTest {};

// ---------------------------------------------------------------------------------------------
// /alive

class AliveTest : public SharedServiceTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AliveTest, AnswersOkWithAnEmptyBodyAndNoContentType) {
  auto answer = support::HttpGet(port(), GetParam());
  ASSERT_TRUE(answer) << GetParam() << ": " << answer.error().message;
  ExpectEmptyOk(*answer, GetParam());
}

// A query, even an empty one, must not affect routing, and the path is percent-decoded before it
// is matched: `%61` is `a`, so `/%61live` is `/alive`.
INSTANTIATE_TEST_SUITE_P(Targets, AliveTest,
                         ::testing::Values("/alive", "/alive?probe=1", "/alive?", "/%61live"));

TEST_F(HttpSurfaceTest, AliveAnswersOverIpv6Loopback) {
  auto connection = HttpConnection::Connect("::1", port());
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_TRUE(connection->Send("GET /alive HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n"));
  auto answer = connection->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().message;
  ExpectEmptyOk(*answer, "over ::1");
}

// ---------------------------------------------------------------------------------------------
// The not-found answer, for every unrouted method and path.

struct NotFoundCase {
  const char* method;
  const char* target;
};

class NotFoundTest : public SharedServiceTest,
                     public ::testing::WithParamInterface<NotFoundCase> {};

TEST_P(NotFoundTest, AnswersThePlainTextNotFound) {
  const NotFoundCase& c = GetParam();
  const std::string context = std::string(c.method) + " " + c.target;
  auto connection = HttpConnection::Connect("127.0.0.1", port());
  ASSERT_TRUE(connection) << connection.error().message;
  // The zero length states that no body follows, which matters for POST and PUT; the other methods
  // send it too.
  ASSERT_TRUE(connection->Send(Request(c.method, c.target, port(), "Content-Length: 0\r\n")));
  const bool head = std::string_view(c.method) == "HEAD";
  // An answer to HEAD ends at its head even when it carries a Content-Length, so reading by the
  // headers would wait for bytes that must not come.
  auto answer = connection->ReadResponse(head ? BodyRule::kNone : BodyRule::kFromHeaders);
  ASSERT_TRUE(answer) << context << ": " << answer.error().message;

  EXPECT_EQ(answer->status, 404) << context;
  EXPECT_EQ(answer->Header("Content-Type"), "text/plain") << context << "\n" << answer->raw_head;
  // A known path with the wrong method, such as POST /alive, is a plain 404 as well, not a 405
  // that lists the allowed methods.
  EXPECT_EQ(answer->HeaderCount("Allow"), 0u) << context;
  if (head) {
    // Whatever length the head announces, no body bytes may follow: the next answer on the
    // connection must start right away.
    ASSERT_TRUE(connection->Send(Request("GET", "/alive", port())));
    // If the server had sent the 18 body bytes after all, they would stand here in place of a
    // status line, and this read or the status check would fail.
    auto next = connection->ReadResponse();
    ASSERT_TRUE(next) << context << ": " << next.error().message;
    EXPECT_EQ(next->status, 200) << context << ": stray bytes after the HEAD answer?";
  } else {
    EXPECT_EQ(answer->raw_body, kNotFoundBody) << context;
    EXPECT_EQ(answer->Header("Content-Length"), "18") << context;
  }
}

// The paths cover the ways a near miss could match by mistake. Routes are case-sensitive
// (`/Alive`, `/requestoidc`), a double slash is not merged (`//alive`), and a longer path does not
// match its beginning (`/alive/extra`). `/nowhere/` and `/Alive/` get no redirect, because no
// route is left once the slash is removed. HEAD /alive belongs here since a GET route does not
// answer HEAD.
INSTANTIATE_TEST_SUITE_P(
    MethodsAndPaths, NotFoundTest,
    ::testing::Values(NotFoundCase{"GET", "/"}, NotFoundCase{"GET", "/Alive"},
                      NotFoundCase{"GET", "/ALIVE"}, NotFoundCase{"GET", "/requestoidc"},
                      NotFoundCase{"GET", "/alive/extra"}, NotFoundCase{"GET", "//alive"},
                      NotFoundCase{"GET", "/nowhere/"}, NotFoundCase{"GET", "/Alive/"},
                      NotFoundCase{"POST", "/alive"}, NotFoundCase{"POST", "/callback"},
                      NotFoundCase{"PUT", "/alive"}, NotFoundCase{"DELETE", "/checkStatus"},
                      NotFoundCase{"OPTIONS", "/alive"}, NotFoundCase{"HEAD", "/alive"},
                      NotFoundCase{"HEAD", "/"}));

// ---------------------------------------------------------------------------------------------
// The trailing-slash redirect.

struct RedirectCase {
  const char* target;
  // Complete header lines, each ending in `\r\n`, or empty for none.
  const char* extra_header_lines;
  // The address as it stands in the Location header, before the HTML escaping used in the body.
  const char* location;
};

class TrailingSlashTest : public SharedServiceTest,
                          public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(TrailingSlashTest, RedirectsPermanentlyToTheRoute) {
  const RedirectCase& c = GetParam();
  // The 301 itself is examined, so the redirect must not be followed here.
  auto answer = support::HttpGet(port(), c.target, c.extra_header_lines);
  ASSERT_TRUE(answer) << c.target << ": " << answer.error().message;

  EXPECT_EQ(answer->status, 301) << c.target;
  EXPECT_EQ(answer->Header("Location"), c.location) << c.target << " " << c.extra_header_lines;
  EXPECT_EQ(answer->Header("Content-Type"), kRedirectType) << c.target;
  // The header carries the address as it is, while the link in the body carries it HTML-escaped.
  // The case with `uuid=a&x=1` is where the two differ, because of its `&`. The two line ends
  // after the link are part of the expected body.
  EXPECT_EQ(answer->body,
            "<a href=\"" + support::HtmlEscape(c.location) + "\">Moved Permanently</a>.\n\n")
      << c.target;
}

// The query survives the removal of the slash, and a forwarded prefix is cleaned before it is put
// in front. In `/a/../b//c/.` the `..` cancels `a`, the double slash collapses and the final dot
// drops out, which leaves `/b/c`. `/we<ird>$pre_fix` loses `<`, `>`, `$` and `_` and becomes
// `/weirdprefix`. A lone `.` cleans to nothing, so the result is `/alive` without a prefix.
INSTANTIATE_TEST_SUITE_P(
    Targets, TrailingSlashTest,
    ::testing::Values(
        RedirectCase{"/alive/", "", "/alive"},
        RedirectCase{"/oidc/?uuid=abc", "", "/oidc?uuid=abc"},
        RedirectCase{"/checkStatus/?uuid=a&x=1", "", "/checkStatus?uuid=a&x=1"},
        RedirectCase{"/requestOIDC/", "", "/requestOIDC"},
        RedirectCase{"/callback/", "", "/callback"},
        RedirectCase{"/alive/", "X-Forwarded-Prefix: /api/\r\n", "/api/alive"},
        RedirectCase{"/alive/", "X-Forwarded-Prefix: /a/../b//c/.\r\n", "/b/c/alive"},
        RedirectCase{"/alive/", "X-Forwarded-Prefix: /we<ird>$pre_fix\r\n", "/weirdprefix/alive"},
        RedirectCase{"/alive/", "X-Forwarded-Prefix: .\r\n", "/alive"},
        RedirectCase{"/oidc/?uuid=abc", "X-Forwarded-Prefix: /login\r\n", "/login/oidc?uuid=abc"}));

TEST_F(HttpSurfaceTest, HeadOnATrailingSlashGetsTheRedirectWithoutBody) {
  auto connection = HttpConnection::Connect("127.0.0.1", port());
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_TRUE(connection->Send(Request("HEAD", "/alive/", port())));
  // Read without a body for the same reason as the HEAD cases of `NotFoundTest`: the head may
  // announce a length that no bytes follow.
  auto answer = connection->ReadResponse(BodyRule::kNone);
  ASSERT_TRUE(answer) << answer.error().message;
  // Only GET is routed, so HEAD /alive/ is an unrouted request like any other.
  EXPECT_EQ(answer->status, 404) << answer->raw_head;
}

// ---------------------------------------------------------------------------------------------
// Connections.

TEST_F(HttpSurfaceTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto connection = HttpConnection::Connect("127.0.0.1", port());
  ASSERT_TRUE(connection) << connection.error().message;
  // Mixes an empty answer, one with text and a redirect, so each kind must mark its own end
  // correctly or the next read on the connection fails. The statuses are checked by other tests;
  // here it counts that each answer can be read.
  for (const char* target : {"/alive", "/nowhere", "/alive/", "/alive"}) {
    ASSERT_TRUE(connection->Send(Request("GET", target, port()))) << target;
    auto answer = connection->ReadResponse();
    ASSERT_TRUE(answer) << target << ": " << answer.error().message;
    EXPECT_THAT(answer->version, StartsWith("HTTP/1.1")) << target;
  }
  // Two requests in one write: both answered, in order.
  ASSERT_TRUE(
      connection->Send(Request("GET", "/nowhere", port()) + Request("GET", "/alive", port())));
  // The two targets have different statuses, so 404 followed by 200 proves the order.
  auto first = connection->ReadResponse();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, 404);
  auto second = connection->ReadResponse();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->status, 200);
}

TEST_F(HttpSurfaceTest, Http10WithoutKeepAliveClosesAfterTheAnswer) {
  auto connection = HttpConnection::Connect("127.0.0.1", port());
  ASSERT_TRUE(connection) << connection.error().message;
  // HTTP/1.0 needs no Host header and closes by default, so the bare request line is a complete
  // request.
  ASSERT_TRUE(connection->Send("GET /alive HTTP/1.0\r\n\r\n"));
  auto answer = connection->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->raw_body, "");
  auto rest = connection->ReadUntilClose();
  ASSERT_TRUE(rest) << rest.error().message;
  // Tells a real close from a read that merely ran out of time.
  EXPECT_TRUE(rest->closed_by_peer) << "the connection stayed open";
  EXPECT_EQ(rest->bytes, "");
}

TEST_F(HttpSurfaceTest, ConnectionCloseIsHonoured) {
  auto connection = HttpConnection::Connect("127.0.0.1", port());
  ASSERT_TRUE(connection) << connection.error().message;
  // HTTP/1.1 keeps connections open by default, so this header alone asks for the close. The
  // target is one whose answer has a body, which must arrive whole before the connection ends.
  ASSERT_TRUE(connection->Send(Request("GET", "/nowhere", port(), "Connection: close\r\n")));
  auto answer = connection->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->raw_body, kNotFoundBody);
  auto rest = connection->ReadUntilClose();
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_TRUE(rest->closed_by_peer) << "the connection stayed open";
  EXPECT_EQ(rest->bytes, "");
}

// ---------------------------------------------------------------------------------------------
// Requests that are not HTTP: a 4xx answer or a close, and the server goes on serving.

class MalformedRequestTest : public SharedServiceTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(MalformedRequestTest, IsRefusedAndTheServerKeepsServing) {
  // The copy stops at the first NUL, so a parameter cannot contain one. Failure messages print it
  // through `PrintToString`, which escapes control bytes.
  const std::string bytes = GetParam();
  auto connection = HttpConnection::Connect("127.0.0.1", port());
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_TRUE(connection->Send(bytes)) << ::testing::PrintToString(bytes);
  // The server answers or closes at once; the bound is only a safety net.
  auto drained = connection->ReadUntilClose(support::kNetworkBound);
  ASSERT_TRUE(drained) << drained.error().message;
  // Either reaction passes. If bytes came back they must hold a 4xx status line, such as `HTTP/1.1
  // 400`; if none did, the server must have closed, and silence until the bound is a failure.
  if (!drained->bytes.empty()) {
    EXPECT_TRUE(std::regex_search(drained->bytes, std::regex(R"(^HTTP/1\.[01] 4\d\d)")))
        << ::testing::PrintToString(bytes) << " drew:\n"
        << drained->bytes;
  } else {
    EXPECT_TRUE(drained->closed_by_peer)
        << ::testing::PrintToString(bytes) << ": neither an answer nor a close";
  }

  // A separate valid request, so a server that crashed or hung on the bad bytes fails in the case
  // that caused it.
  auto alive = support::HttpGet(port(), "/alive");
  ASSERT_TRUE(alive) << "after " << ::testing::PrintToString(bytes) << ": "
                     << alive.error().message;
  EXPECT_EQ(alive->status, 200);
}

// Each request breaks one thing: the request line, the version, the protocol name, a header
// without a colon, a length that is not a number, or two lengths that disagree. With lengths 1 and
// 2 before `ab`, the two readings would put the start of the next request at different bytes, so
// neither may be chosen.
INSTANTIATE_TEST_SUITE_P(
    Requests, MalformedRequestTest,
    ::testing::Values("GARBAGE\r\n\r\n", "GET /alive HTTP/1.x\r\n\r\n",
                      "GET /alive HTTX/1.1\r\nHost: x\r\n\r\n",
                      "GET /alive HTTP/1.1\r\nNo colon here\r\n\r\n",
                      "GET /alive HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
                      "GET /alive HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                      "Content-Length: 2\r\n\r\nab",
                      "GET\r\n\r\n", "\x01\x02\x03\r\n\r\n"));

}  // namespace
}  // namespace quenlith::e2e
