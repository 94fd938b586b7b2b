/*
 * Pins the exact bytes the server writes and its choice of answer for requests it cannot serve.
 * One group of functions appends status lines, response heads and closing answers to a caller's
 * string; the canned answers are complete constants. FramingRefusal and ReadFailureAnswer pick one
 * of those constants, or nothing, from a parsed header or a read error. Dates are passed in where
 * whole heads are compared, which keeps the expected text fixed.
 */
#include "server/wire.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/status.h"

namespace quenlith::server {
namespace {

namespace bhttp = boost::beast::http;

// Handed to AppendResponseHead in place of the current time, and also the model for the length of
// a date, 29 characters.
constexpr std::string_view kDate = "Wed, 16 Dec 2026 02:03:04 GMT";

// The cases include the epoch, the leap day of 2000, and the largest signed 32-bit time.
TEST(FormatHttpDateTest, WritesTheImfFixdateInGmt) {
  const struct {
    std::time_t time;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1797386584, "Wed, 16 Dec 2026 02:03:04 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatHttpDate(c.time), c.text) << c.time;
  }
}

TEST(CurrentHttpDateTest, HasTheLayoutOfAnHttpDate) {
  // The time of the run is unknown, so only the layout is checked: the full length, the comma and
  // blank after a three-letter weekday, and the zone.
  const std::string_view date = CurrentHttpDate();
  ASSERT_EQ(date.size(), kDate.size()) << date;
  EXPECT_TRUE(date.ends_with(" GMT")) << date;
  EXPECT_EQ(date.substr(3, 2), ", ") << date;
}

TEST(AppendStatusLineTest, WritesVersionStatusAndReason) {
  const struct {
    // Versions follow Beast's numbering, major times ten plus minor, so 11 is HTTP/1.1.
    unsigned version;
    int status;
    const char* line;
  } cases[] = {
      {11, http::status::kOk, "HTTP/1.1 200 OK\r\n"},
      {10, http::status::kOk, "HTTP/1.0 200 OK\r\n"},
      {11, http::status::kMovedPermanently, "HTTP/1.1 301 Moved Permanently\r\n"},
      {11, http::status::kNotFound, "HTTP/1.1 404 Not Found\r\n"},
      {10, http::status::kMethodNotAllowed, "HTTP/1.0 405 Method Not Allowed\r\n"},
      {11, http::status::kInternalServerError, "HTTP/1.1 500 Internal Server Error\r\n"},
      {11, http::status::kBadGateway, "HTTP/1.1 502 Bad Gateway\r\n"},
      {11, 413, "HTTP/1.1 413 Payload Too Large\r\n"},  // Beast's phrase, as it serializes
      {11, 299, "HTTP/1.1 299 <unknown-status>\r\n"},
  };
  for (const auto& c : cases) {
    // Text already in the string must survive, which shows that the function appends and does not
    // overwrite.
    std::string out = "before";
    AppendStatusLine(out, c.version, c.status);
    EXPECT_EQ(out, std::string("before") + c.line) << c.status;
  }
}

// The order is Content-Type, Location, Date, Connection, Content-Length, and an empty type or
// location leaves its field out. Connection appears only where the wish differs from the version's
// default: "close" for HTTP/1.1, "keep-alive" for HTTP/1.0.
TEST(AppendResponseHeadTest, LaysOutTheFieldsAsTheSerializerWould) {
  http::Response plain;
  plain.status = http::status::kOk;
  http::Response page;
  page.status = http::status::kNotFound;
  page.content_type = "text/plain";
  page.body = "404 page not found";
  http::Response redirect;
  redirect.status = http::status::kFound;
  redirect.content_type = "text/html; charset=utf-8";
  redirect.location = "/next?a=1";
  // This body is 32 bytes long, line feeds included, which is the length the redirect case
  // expects.
  redirect.body = "<a href=\"/next?a=1\">Found</a>.\n\n";
  // Copied after page is filled in, so the two differ only in send_body and must give the same
  // head.
  http::Response head_only = page;
  head_only.send_body = false;  // the length is the body's all the same

  const struct {
    const char* name;
    unsigned version;
    // A reference, so the responses above have to outlive the table.
    const http::Response& answer;
    bool keep_alive;
    std::string head;
  } cases[] = {
      {"kept HTTP/1.1", 11, plain, true,
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n"},
      {"closing HTTP/1.1", 11, plain, false,
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
           "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"kept HTTP/1.0", 10, plain, true,
       "HTTP/1.0 200 OK\r\nDate: " + std::string(kDate) +
           "\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
      {"closing HTTP/1.0", 10, plain, false,
       "HTTP/1.0 200 OK\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n"},
      {"typed", 11, page, true,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 18\r\n\r\n"},
      {"head only", 11, head_only, true,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 18\r\n\r\n"},
      {"redirect", 11, redirect, false,
       "HTTP/1.1 302 Found\r\nContent-Type: text/html; charset=utf-8\r\nLocation: "
       "/next?a=1\r\nDate: " +
           std::string(kDate) + "\r\nConnection: close\r\nContent-Length: 32\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendResponseHead(out, c.version, c.answer, c.keep_alive, kDate);
    EXPECT_EQ(out, c.head) << c.name;
  }
}

// Unlike AppendResponseHead, this puts Connection right after the status line, writes no Date, and
// appends the body itself. The caller's fields come between Connection and Content-Length.
TEST(AppendClosingAnswerTest, PutsConnectionFirstAndTheBodyAfterTheHead) {
  // Named arrays, because the spans in the table only point at their elements and would dangle
  // over temporaries.
  const std::array<Field, 1> typed{Field{"Content-Type", "text/plain; charset=utf-8"}};
  const std::array<Field, 1> allow{Field{"Allow", "GET"}};
  const struct {
    const char* name;
    unsigned version;
    int status;
    std::span<const Field> fields;
    std::string_view body;
    const char* answer;
  } cases[] = {
      {"page HTTP/1.1", 11, http::status::kNotFound, typed, "404 page not found",
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nContent-Length: 18\r\n\r\n404 page not found"},
      {"page HTTP/1.0", 10, http::status::kNotFound, typed, "404 page not found",
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "18\r\n\r\n404 page not found"},
      {"no body", 11, http::status::kMethodNotAllowed, allow, "",
       "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\nAllow: GET\r\nContent-Length: "
       "0\r\n\r\n"},
      {"no fields",
       11,
       http::status::kOk,
       {},
       "x",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendClosingAnswer(out, c.version, c.status, c.fields, c.body);
    EXPECT_EQ(out, c.answer) << c.name;
  }
}

// These answers carry no Content-Length; the closing of the connection marks the end of the body.
// Their 413 reads "Request Entity Too Large", whereas AppendStatusLine writes "Payload Too Large"
// for the same code, so the two are not interchangeable.
TEST(CannedAnswersTest, AreTheServersOwnBytes) {
  const struct {
    std::string_view answer;
    const char* bytes;
  } cases[] = {
      {kBadRequestAnswer,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request"},
      {kHeaderTooLargeAnswer,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"},
      {kNotImplementedAnswer,
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n501 Not Implemented"},
      {kBodyTooLargeAnswer,
       "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n413 Request Entity Too Large"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer, c.bytes);
  }
}

// An empty result lets the request go on. The transfer coding is judged before the host: gzip
// without a Host gets 501, not 400. Just one coding, chunked in whatever case and with blanks
// around it, is accepted; repeating it is refused. HTTP/1.0 may leave Host out but may not send it
// twice.
TEST(FramingRefusalTest, RefusesUnclearFramingAndMissingOrRepeatedHosts) {
  using Fields = std::vector<std::pair<bhttp::field, std::string_view>>;
  const struct {
    const char* name;
    unsigned version;
    Fields fields;
    std::optional<std::string_view> refusal;
  } cases[] = {
      {"host", 11, {{bhttp::field::host, "x"}}, std::nullopt},
      {"HTTP/1.0 without host", 10, {}, std::nullopt},
      {"HTTP/1.1 without host", 11, {}, kBadRequestAnswer},
      {"two hosts", 11, {{bhttp::field::host, "a"}, {bhttp::field::host, "b"}}, kBadRequestAnswer},
      {"two hosts in HTTP/1.0",
       10,
       {{bhttp::field::host, "a"}, {bhttp::field::host, "b"}},
       kBadRequestAnswer},
      {"chunked",
       11,
       {{bhttp::field::host, "x"}, {bhttp::field::transfer_encoding, "chunked"}},
       std::nullopt},
      {"chunked in other case and blanks",
       11,
       {{bhttp::field::host, "x"}, {bhttp::field::transfer_encoding, " \tChunKed "}},
       std::nullopt},
      {"gzip",
       11,
       {{bhttp::field::host, "x"}, {bhttp::field::transfer_encoding, "gzip"}},
       kNotImplementedAnswer},
      {"a list",
       11,
       {{bhttp::field::host, "x"}, {bhttp::field::transfer_encoding, "gzip, chunked"}},
       kNotImplementedAnswer},
      {"two codings",
       11,
       {{bhttp::field::host, "x"},
        {bhttp::field::transfer_encoding, "chunked"},
        {bhttp::field::transfer_encoding, "chunked"}},
       kNotImplementedAnswer},
      {"coding before hosts",
       11,
       {{bhttp::field::transfer_encoding, "gzip"}},
       kNotImplementedAnswer},
  };
  for (const auto& c : cases) {
    bhttp::request_header<> head;
    head.version(c.version);
    for (const auto& [name, value] : c.fields) {
      // insert adds a further field of the same name where set would replace the earlier one, so
      // the cases with two hosts or two codings depend on it.
      head.insert(name, value);
    }
    EXPECT_EQ(FramingRefusal(head), c.refusal) << c.name;
  }
}

// An answer goes out only when the peer sent something wrong or too large. When the stream ended,
// was reset or was cancelled there is none. The error category alone cannot decide this:
// partial_message and end_of_stream are HTTP errors as well, yet stay unanswered.
TEST(ReadFailureAnswerTest, AnswersMalformedRequestsAndClosesOnLostOnes) {
  const struct {
    boost::beast::error_code error;
    std::optional<std::string_view> answer;
  } cases[] = {
      {bhttp::error::header_limit, kHeaderTooLargeAnswer},
      {bhttp::error::body_limit, kBodyTooLargeAnswer},
      {bhttp::error::bad_target, kBadRequestAnswer},
      {bhttp::error::bad_method, kBadRequestAnswer},
      {bhttp::error::bad_version, kBadRequestAnswer},
      {bhttp::error::bad_field, kBadRequestAnswer},
      {bhttp::error::bad_content_length, kBadRequestAnswer},
      {bhttp::error::bad_chunk, kBadRequestAnswer},
      {bhttp::error::partial_message, std::nullopt},
      {bhttp::error::end_of_stream, std::nullopt},
      {boost::asio::error::eof, std::nullopt},
      {boost::asio::error::connection_reset, std::nullopt},
      {boost::asio::error::operation_aborted, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadFailureAnswer(c.error), c.answer) << c.error.message();
  }
}

}  // namespace
}  // namespace quenlith::server
