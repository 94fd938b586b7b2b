// Request lines in the log file and on standard output, and the requests that leave none.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "text/ascii.h"

namespace quenlith::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using support::BodyRule;
using support::HttpConnection;

constexpr size_t kStatusWidth = 3;
constexpr size_t kDurationWidth = 13;
constexpr size_t kClientWidth = 15;
constexpr size_t kMethodWidth = 7;
// Pace of polling the log file; only bounds how soon a new line is noticed.
constexpr milliseconds kLogPollInterval{5};

// The parts of one request line, split at its fixed separators.
struct RequestLine {
  std::string tag;
  std::string date;
  std::string time;
  std::string status;    // as padded
  std::string duration;  // as padded
  std::string client;    // as padded
  std::string method_and_target;
};

// Matches the whole line or returns nullopt. The status, duration and client groups are lazy, so
// each ends at the first " | " that lets the rest match, and their padding stays inside the
// captured text for the tests to compare. The last group takes everything that remains, so a
// separator inside the target cannot split it.
std::optional<RequestLine> ParseRequestLine(const std::string& line) {
  static const std::regex kLayout(
      R"(^\[([A-Z]{3})\] (\d{4}/\d{2}/\d{2}) - (\d{2}:\d{2}:\d{2}) \| (.{3,}?) \| (.+?) \| (.+?) \| (.+)$)");
  std::smatch match;
  if (!std::regex_match(line, match, kLayout)) {
    return std::nullopt;
  }
  return RequestLine{match[1], match[2], match[3], match[4], match[5], match[6], match[7]};
}

// Characters, not bytes: the micro sign takes two bytes in UTF-8.
size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  for (unsigned char byte : text) {
    // UTF-8 continuation bytes have the top bits 10, so only the first byte of a character counts:
    // "1.5µs" is six bytes but five characters.
    count += (byte & 0xC0) != 0x80 ? 1 : 0;
  }
  return count;
}

// `value` right-aligned in `width` characters; longer values stay whole.
std::string RightAligned(std::string_view value, size_t width) {
  // Comparing before subtracting keeps the unsigned difference from wrapping. In 15 characters
  // "::1" gets 12 blanks, while a 23-character IPv6 address gets none.
  const size_t length = CharacterCount(value);
  return std::string(length < width ? width - length : 0, ' ') + std::string(value);
}

// Pads by bytes rather than characters, which is the same thing for the ASCII methods it is used
// with: "GET" in 7 gets four trailing blanks.
std::string LeftAligned(std::string_view value, size_t width) {
  return std::string(value) + std::string(value.size() < width ? width - value.size() : 0, ' ');
}

// Takes the value without padding, since the pattern covers the whole text. A fraction must end in
// a non-zero digit, so "1.5ms" passes and "1.50ms" does not; nanoseconds have no fraction, and
// "1m30s" is a valid longer form.
bool IsDuration(std::string_view text) {
  static const std::regex kDuration(
      "^(0s|[1-9]\\d{0,2}ns|[1-9]\\d{0,2}(\\.\\d{0,2}[1-9])?\u00b5s|[1-9]\\d{0,2}(\\.\\d{0,5}[1-9])"
      "?"
      "ms|([1-9]\\d*h)?([1-9]?\\d?m)?\\d{1,2}(\\.\\d{0,8}[1-9])?s)$");
  return std::regex_match(std::string(text), kDuration);
}

// Waits until the log holds at least `count` complete lines after byte `offset`; returns them.
Result<std::vector<std::string>> WaitForLinesAfter(const std::string& path, size_t offset,
                                                   size_t count) {
  const auto deadline = steady_clock::now() + support::kServiceBound;
  for (;;) {
    auto content = support::ReadWholeFile(path);
    std::vector<std::string> lines;
    // A file that cannot be read, or has not grown past the offset, counts as having no new lines
    // yet. The size check also keeps substr from throwing when the file is shorter than the
    // offset.
    if (content && content->size() > offset) {
      lines = CompleteLines(std::string_view(*content).substr(offset));
    }
    // This may return more than `count` lines, which is why callers also assert the exact number:
    // an unexpected extra line then fails the test.
    if (lines.size() >= count) {
      return lines;
    }
    // Checked after the read, so the file is looked at once more even if the deadline passed
    // during the sleep. The message shows the raw tail, including a partial line that
    // CompleteLines dropped.
    if (steady_clock::now() >= deadline) {
      return Fail("expected " + std::to_string(count) + " new log lines; the log ends with:\n" +
                  (content && content->size() > offset ? content->substr(offset) : ""));
    }
    std::this_thread::sleep_for(kLogPollInterval);
  }
}

// The tests of a suite share one service and therefore one log file. Each test notes LogSize()
// before its first request and later reads only what follows that offset, so lines left by earlier
// tests do not count. This relies on the tests of a suite running one after another.
class RequestLogTest : public SharedServiceTest {
 protected:
  static size_t LogSize() {
    auto content = support::ReadWholeFile(directory().LogFilePath());
    return content ? content->size() : 0;
  }

  // Sends `request` on a fresh connection to `address` and reads the answer.
  static void Exchange(std::string_view address, const std::string& request, BodyRule rule) {
    // An ASSERT here returns from Exchange only, not from the calling test. A caller that must not
    // go on after a failed exchange has to check HasFatalFailure().
    auto connection = HttpConnection::Connect(address, port());
    ASSERT_TRUE(connection) << connection.error().message;
    ASSERT_TRUE(connection->Send(request));
    auto answer = connection->ReadResponse(rule);
    ASSERT_TRUE(answer) << answer.error().message;
  }

  // A request whose line marks a point in the log: after it, the log holds nothing else.
  static std::string MarkerRequest(std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  }
};

// ---------------------------------------------------------------------------------------------
// The layout of the request line, for a table of requests.

struct LineCase {
  const char* name;
  const char* address;  // where the client connects from and to
  std::string request;  // raw bytes, Connection: close included
  int status;
  const char* method;
  // The target as the log shows it: without the query, percent-decoded, then quoted and escaped.
  const char* quoted_target;
  const char* client;
};

// Each extra header line must bring its own "\r\n", because the final one added here is the blank
// line that ends the head. The zero Content-Length makes a POST complete without a body.
std::string Raw(std::string_view method, std::string_view target,
                std::string_view extra_header_lines = {}) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n" +
         std::string(extra_header_lines) + "\r\n";
}

class RequestLineTest : public RequestLogTest, public ::testing::WithParamInterface<LineCase> {};

// Sends one request and checks its log line field by field, then looks for the identical bytes on
// standard output. The offset has to be taken before the request is sent, or the new line could
// fall in front of it.
TEST_P(RequestLineTest, OneLineInTheLogFileAndOnStandardOutput) {
  const LineCase& c = GetParam();
  const size_t offset = LogSize();
  // An answer to HEAD has no body even if its headers give a length, so following the headers
  // could mean waiting for bytes that never come.
  const bool head = std::string_view(c.method) == "HEAD";
  Exchange(c.address, c.request, head ? BodyRule::kNone : BodyRule::kFromHeaders);
  if (HasFatalFailure()) {
    return;
  }
  auto lines = WaitForLinesAfter(directory().LogFilePath(), offset, 1);
  ASSERT_TRUE(lines) << c.name << ": " << lines.error().message;
  ASSERT_EQ(lines->size(), 1u) << c.name << ": no error lines expected after the request line";
  const std::string& line = lines->front();

  auto parsed = ParseRequestLine(line);
  ASSERT_TRUE(parsed) << c.name << ": not a request line:\n" << line;
  EXPECT_EQ(parsed->status, RightAligned(std::to_string(c.status), kStatusWidth)) << c.name;
  EXPECT_EQ(CharacterCount(parsed->duration), kDurationWidth) << c.name << ": " << line;
  // The padding is cut off first because the duration pattern accepts no leading blanks.
  EXPECT_TRUE(IsDuration(parsed->duration.substr(parsed->duration.find_first_not_of(' '))))
      << c.name << ": duration " << parsed->duration;
  EXPECT_EQ(parsed->client, RightAligned(c.client, kClientWidth)) << c.name << ": " << line;
  // Two blanks follow the padded method, so six stand between GET and the quote, but two after
  // PROPFIND.
  EXPECT_EQ(parsed->method_and_target, LeftAligned(c.method, kMethodWidth) + "  " + c.quoted_target)
      << c.name << ": " << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << c.name << ": colour codes in " << line;

  // Standard output gets the same bytes.
  auto shown = process().WaitForStdout(line + "\n");
  EXPECT_TRUE(shown) << c.name << ": not on standard output:\n" << line;
}

// The targets pin the escaping: %22 becomes \" and %01 becomes \x01, while the valid UTF-8 pair
// %C3%A9 stays as it is and the lone %FF turns into \xff. The client cases pin the choice of
// address: the first X-Forwarded-For entry without its blanks, X-Real-IP when that entry is
// "unknown", and the peer when neither gives an address.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestLineTest,
    ::testing::Values(
        LineCase{"alive", "127.0.0.1", Raw("GET", "/alive"), 200, "GET", "\"/alive\"", "127.0.0.1"},
        LineCase{"query left out", "127.0.0.1", Raw("GET", "/alive?uuid=secret-uuid&code=c0de"),
                 200, "GET", "\"/alive\"", "127.0.0.1"},
        LineCase{"not found", "127.0.0.1", Raw("GET", "/nowhere?state=s"), 404, "GET",
                 "\"/nowhere\"", "127.0.0.1"},
        LineCase{"post", "127.0.0.1", Raw("POST", "/alive"), 404, "POST", "\"/alive\"",
                 "127.0.0.1"},
        LineCase{"head", "127.0.0.1", Raw("HEAD", "/alive"), 404, "HEAD", "\"/alive\"",
                 "127.0.0.1"},
        LineCase{"long method", "127.0.0.1", Raw("PROPFIND", "/x"), 404, "PROPFIND", "\"/x\"",
                 "127.0.0.1"},
        LineCase{"quote and line feed", "127.0.0.1", Raw("GET", "/say%22hi%22%0Aend"), 404, "GET",
                 R"("/say\"hi\"\nend")", "127.0.0.1"},
        LineCase{"backslash and tab", "127.0.0.1", Raw("GET", "/a%5Cb%09c"), 404, "GET",
                 R"("/a\\b\tc")", "127.0.0.1"},
        LineCase{"control byte", "127.0.0.1", Raw("GET", "/c%01d%7F"), 404, "GET",
                 R"("/c\x01d\x7f")", "127.0.0.1"},
        LineCase{"utf-8 stays", "127.0.0.1", Raw("GET", "/caf%C3%A9"), 404, "GET", "\"/caf\u00e9\"",
                 "127.0.0.1"},
        LineCase{"invalid utf-8", "127.0.0.1", Raw("GET", "/bad%FF"), 404, "GET", R"("/bad\xff")",
                 "127.0.0.1"},
        LineCase{"forwarded", "127.0.0.1",
                 Raw("GET", "/alive", "X-Forwarded-For: 203.0.113.5, 10.0.0.1\r\n"), 200, "GET",
                 "\"/alive\"", "203.0.113.5"},
        LineCase{"forwarded with blanks", "127.0.0.1",
                 Raw("GET", "/alive", "X-Forwarded-For:  203.0.113.9 ,10.0.0.1 \r\n"), 200, "GET",
                 "\"/alive\"", "203.0.113.9"},
        LineCase{"forwarded unknown, real ip", "127.0.0.1",
                 Raw("GET", "/alive",
                     "X-Forwarded-For: unknown, 10.0.0.1\r\nX-Real-IP: 198.51.100.7\r\n"),
                 200, "GET", "\"/alive\"", "198.51.100.7"},
        LineCase{"forwarded unknown, peer", "127.0.0.1",
                 Raw("GET", "/alive", "X-Forwarded-For: unknown, 10.0.0.1\r\n"), 200, "GET",
                 "\"/alive\"", "127.0.0.1"},
        LineCase{"real ip not an address", "127.0.0.1",
                 Raw("GET", "/alive", "X-Real-IP: not-an-ip\r\n"), 200, "GET", "\"/alive\"",
                 "127.0.0.1"},
        LineCase{"forwarded ipv6 longer than the field", "127.0.0.1",
                 Raw("GET", "/alive", "X-Forwarded-For: 2001:db8:0:0:0:0:0:1234\r\n"), 200, "GET",
                 "\"/alive\"", "2001:db8:0:0:0:0:0:1234"},
        LineCase{"ipv6 peer", "::1", Raw("GET", "/alive"), 200, "GET", "\"/alive\"", "::1"}),
    [](const ::testing::TestParamInfo<LineCase>& param_info) {
      // GoogleTest accepts only letters, digits and underscores in a name, so "utf-8 stays"
      // becomes "utf_8_stays". Names must still differ after this replacement.
      std::string name;
      for (const char* c = param_info.param.name; *c != '\0'; ++c) {
        name += text::IsAsciiAlphanumeric(*c) ? *c : '_';
      }
      return name;
    });

// ---------------------------------------------------------------------------------------------
// Answers that never enter the chain leave no request line.

TEST_F(RequestLogTest, TheTrailingSlashRedirectLeavesNoLine) {
  const size_t offset = LogSize();
  Exchange("127.0.0.1", Raw("GET", "/alive/"), BodyRule::kFromHeaders);
  Exchange("127.0.0.1", Raw("GET", "/oidc/?uuid=abc"), BodyRule::kFromHeaders);
  // The marker goes last. Had a redirect been logged, its line would come first or raise the
  // count, and one of the two checks below would fail.
  Exchange("127.0.0.1", MarkerRequest("/after-redirects"), BodyRule::kFromHeaders);
  auto lines = WaitForLinesAfter(directory().LogFilePath(), offset, 1);
  ASSERT_TRUE(lines) << lines.error().message;
  ASSERT_EQ(lines->size(), 1u) << ::testing::PrintToString(*lines);
  EXPECT_NE(lines->front().find("\"/after-redirects\""), std::string::npos) << lines->front();
}

class MalformedLeavesNoLineTest : public RequestLogTest,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(MalformedLeavesNoLineTest, OnlyTheNextValidRequestIsLogged) {
  const size_t offset = LogSize();
  {
    // The inner block ends this connection object before the marker request opens its own
    // connection.
    auto connection = HttpConnection::Connect("127.0.0.1", port());
    ASSERT_TRUE(connection) << connection.error().message;
    ASSERT_TRUE(connection->Send(GetParam()));
    // The server answers or closes at once; the bound is only a safety net.
    auto drained = connection->ReadUntilClose(support::kNetworkBound);
    ASSERT_TRUE(drained) << drained.error().message;
  }
  Exchange("127.0.0.1", MarkerRequest("/after-malformed"), BodyRule::kFromHeaders);
  auto lines = WaitForLinesAfter(directory().LogFilePath(), offset, 1);
  ASSERT_TRUE(lines) << lines.error().message;
  ASSERT_EQ(lines->size(), 1u) << ::testing::PrintToString(GetParam()) << " left "
                               << ::testing::PrintToString(*lines);
  EXPECT_NE(lines->front().find("\"/after-malformed\""), std::string::npos) << lines->front();
}

// A broken request line, a broken version and a header line without a colon. The last two name
// /marker, which differs from the target of the valid request, so a line logged for them could not
// pass as the expected one.
INSTANTIATE_TEST_SUITE_P(Requests, MalformedLeavesNoLineTest,
                         ::testing::Values("GARBAGE\r\n\r\n", "GET /marker HTTP/1.x\r\n\r\n",
                                           "GET /marker HTTP/1.1\r\nNo colon\r\n\r\n"));

}  // namespace
}  // namespace quenlith::e2e
