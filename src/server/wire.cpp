#include "server/wire.h"

#include <array>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <iterator>

#include "text/ascii.h"

namespace quenlith::server {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kLengthDigits = 20;  // any std::size_t in decimal
constexpr std::size_t kDateSize = 32;      // the date's 29 characters and a terminating zero
constexpr unsigned kDecimal = 10;
constexpr std::string_view kChunked = "chunked";

// Writes the HTTP date of `time` into `text`, terminated, and returns its length.
std::size_t WriteHttpDate(std::time_t time, std::array<char, kDateSize>& text) {
  std::tm utc{};
  gmtime_r(&time, &utc);
  return std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
}

}  // namespace

std::string FormatHttpDate(std::time_t time) {
  std::array<char, kDateSize> text{};
  const std::size_t size = WriteHttpDate(time, text);
  return {text.data(), size};
}

std::string_view CurrentHttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local std::array<char, kDateSize> text{};
  thread_local std::size_t size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_second = now;
    size = WriteHttpDate(now, text);
  }
  return {text.data(), size};
}

void AppendStatusLine(std::string& out, unsigned version, int status) {
  const auto code = static_cast<unsigned>(status);
  // "HTTP/X.Y ### ": one digit each for the version, three for the status.
  out += "HTTP/";
  out.push_back(static_cast<char>('0' + version / kDecimal));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + version % kDecimal));
  out.push_back(' ');
  out.push_back(static_cast<char>('0' + code / (kDecimal * kDecimal)));
  out.push_back(static_cast<char>('0' + (code / kDecimal) % kDecimal));
  out.push_back(static_cast<char>('0' + code % kDecimal));
  out.push_back(' ');
  const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  out.append(reason.data(), reason.size());
  out += "\r\n";
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

void AppendContentLengthAndEnd(std::string& out, std::size_t length) {
  out += "Content-Length: ";
  std::array<char, kLengthDigits> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), length);
  out.append(digits.data(), end);
  out += "\r\n\r\n";
}

// Written by hand because the generic serializer costs a field allocation each and a buffer
// walk per answer.
void AppendResponseHead(std::string& out, unsigned version, const http::Response& answer,
                        bool keep_alive, std::string_view date) {
  AppendStatusLine(out, version, answer.status);
  if (!answer.content_type.empty()) {
    AppendField(out, "Content-Type", answer.content_type);
  }
  if (!answer.location.empty()) {
    AppendField(out, "Location", answer.location);
  }
  AppendField(out, "Date", date);
  if (version < kHttp11 && keep_alive) {
    AppendField(out, "Connection", "keep-alive");
  } else if (version >= kHttp11 && !keep_alive) {
    AppendField(out, "Connection", "close");
  }
  AppendContentLengthAndEnd(out, answer.body.size());
}

void AppendClosingAnswer(std::string& out, unsigned version, int status,
                         std::span<const Field> fields, std::string_view body) {
  AppendStatusLine(out, version, status);
  // An HTTP/1.0 connection closes by default: nothing to say.
  if (version >= kHttp11) {
    AppendField(out, "Connection", "close");
  }
  for (const Field& field : fields) {
    AppendField(out, field.name, field.value);
  }
  AppendContentLengthAndEnd(out, body.size());
  out += body;
}

// RFC 9112 sections 3.2 and 6.1. A transfer coding other than "chunked" alone would leave the
// end of the body to guesswork, and a request smuggled in a body would be read as the next one.
std::optional<std::string_view> FramingRefusal(const bhttp::request_header<>& head) {
  const auto [first_coding, end_coding] = head.equal_range(bhttp::field::transfer_encoding);
  if (first_coding != end_coding &&
      (std::next(first_coding) != end_coding ||
       !text::EqualsIgnoringAsciiCase(text::TrimSpacesAndTabs(first_coding->value()), kChunked))) {
    return kNotImplementedAnswer;
  }
  const auto hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= kHttp11)) {
    return kBadRequestAnswer;
  }
  return std::nullopt;
}

std::optional<std::string_view> ReadFailureAnswer(const boost::beast::error_code& error) {
  if (error == bhttp::error::header_limit) {
    return kHeaderTooLargeAnswer;
  }
  if (error == bhttp::error::body_limit) {
    return kBodyTooLargeAnswer;
  }
  // Any other complaint of the parser about the request itself; a request the peer stopped
  // sending, and errors of the connection, end it without an answer.
  if (error.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
      error != bhttp::error::partial_message && error != bhttp::error::end_of_stream) {
    return kBadRequestAnswer;
  }
  return std::nullopt;
}

}  // namespace quenlith::server
