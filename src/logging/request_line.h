#pragma once

#include <chrono>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace quenlith::logging {

/// What one request line reports. Plain values, so that the HTTP side fills it in and tests can
/// give any time.
struct RequestLineFields {
  std::tm finish_time{};                // local time at which the request finished
  int status = 0;                       // status the response received
  std::chrono::nanoseconds latency{0};  // from entering the logging stage until done
  std::string_view client_address;      // from ClientAddress(); may be empty
  std::string_view method;              // as received
  std::string_view path;                // percent-decoded, without the query
  std::span<const std::string> errors;  // failures recorded while serving, in order
};

/// The request line, line feed included:
/// "[QLS] 2026/12/16 - 02:03:04 | 200 |      12.345µs |       127.0.0.1 | GET      \"/alive\"\n"
/// status, time taken, client address right-aligned in 3, 13 and 15 characters, the method
/// left-aligned in 7, the path quoted; then "Error #NN: text\n" for each recorded error.
/// Widths count characters, not bytes; longer values are not cut. Control characters taken
/// from the request (method, error texts) are escaped.
std::string FormatRequestLine(const RequestLineFields& fields);

}  // namespace quenlith::logging
