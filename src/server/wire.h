#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/request_context.h"

namespace quenlith::server {

/// The longest request head (request line and fields) a listener reads. 16 KiB keeps what one
/// request can make the service store and log small.
inline constexpr std::size_t kRequestHeadLimit = 16 << 10;

/// The HTTP version number of HTTP/1.1, as the request parser gives it (major * 10 + minor).
inline constexpr unsigned kHttp11 = 11;

/// The server's own answers to requests that never reach the router. Each closes the
/// connection, and carries neither Date nor Content-Length.
inline constexpr std::string_view kBadRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
/// The answer to a request head longer than kRequestHeadLimit.
inline constexpr std::string_view kHeaderTooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
/// The answer to a transfer coding the server does not take.
inline constexpr std::string_view kNotImplementedAnswer =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n501 Not Implemented";
/// The answer to a request body longer than the server reads.
inline constexpr std::string_view kBodyTooLargeAnswer =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n413 Request Entity Too Large";

/// `time` as an HTTP date: "Wed, 16 Dec 2026 02:03:04 GMT".
std::string FormatHttpDate(std::time_t time);

/// The current time as FormatHttpDate gives it, made once per second per thread. The text
/// stays valid on this thread until the next call.
std::string_view CurrentHttpDate();

/// Appends the status line "HTTP/1.1 404 Not Found\r\n" for `version` (major * 10 + minor) and
/// the three-digit `status`, with the reason phrase Beast's serializer writes.
void AppendStatusLine(std::string& out, unsigned version, int status);

/// Appends the field "name: value\r\n".
void AppendField(std::string& out, std::string_view name, std::string_view value);

/// Appends "Content-Length: n\r\n" and the empty line that ends a head.
void AppendContentLengthAndEnd(std::string& out, std::size_t length);

/// Appends the status line and fields of a routed answer, laid out as Beast's serializer lays
/// out a response with these fields set in this order: status line, Content-Type, Location,
/// Date (`date`), Connection (only where the version's default differs from `keep_alive`),
/// Content-Length of the answer's body.
void AppendResponseHead(std::string& out, unsigned version, const http::Response& answer,
                        bool keep_alive, std::string_view date);

/// One header field of an answer.
struct Field {
  std::string_view name;
  std::string_view value;
};

/// Appends a whole answer after which the connection closes, laid out as Beast's serializer
/// lays out a response whose keep-alive was cleared before any other field: status line,
/// "Connection: close" (HTTP/1.1 and later only), `fields` in order, Content-Length, `body`.
/// No Date.
void AppendClosingAnswer(std::string& out, unsigned version, int status,
                         std::span<const Field> fields, std::string_view body);

/// The server's own answer to a request head whose framing it does not take, or nothing when
/// the head is sound: kNotImplementedAnswer for a transfer coding other than "chunked" alone,
/// kBadRequestAnswer for several Host fields, or none in an HTTP/1.1 request.
std::optional<std::string_view> FramingRefusal(const boost::beast::http::request_header<>& head);

/// The server's own answer to a request that could not be read (`error` from the request
/// parser), or nothing when the connection just closes: kHeaderTooLargeAnswer,
/// kBodyTooLargeAnswer, kBadRequestAnswer for any other malformed request. A request cut off
/// by the peer or by the connection gets nothing.
std::optional<std::string_view> ReadFailureAnswer(const boost::beast::error_code& error);

}  // namespace quenlith::server
