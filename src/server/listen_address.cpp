/*
 * Turns listen-address text into checked values and words the failures. ParseListenHost normalises
 * a host, JoinListenAddress sets it before the port text, SplitListenAddress takes such an address
 * apart again and ParseListenPort reads the port half. A split that finds no IP address leaves the
 * host empty and passes the whole text on as the port, so a bad address is reported by
 * ParseListenPort. No function here keeps state between calls.
 */
#include "server/listen_address.h"

#include <boost/asio/error.hpp>
#include <charconv>
#include <string>

#include "text/ip_address.h"
#include "text/quote.h"
#include "text/system_reason.h"
#include "text/url.h"

namespace quenlith::server {

namespace {

constexpr unsigned kMaxPort = 65535;
constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kLoopbackV4 = "127.0.0.1";

std::string CannotListenOn(std::string_view written, std::string_view reason) {
  return "cannot listen on " + text::Quote(written) + ": " + std::string(reason);
}

// The system's own text for an error no case below names, in the form of the others: first
// letter lower-cased, no final full stop or line break.
std::string SystemText(const boost::system::error_code& error) {
  std::string text = error.message();
  // Endings can be mixed, so characters come off one at a time: "Denied.\r\n" loses three.
  while (!text.empty() &&
         (text.back() == '.' || text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // Text made up only of stripped characters ends up empty; the error number then stands in for
  // it.
  return text.empty() ? "error " + std::to_string(error.value()) : text::SystemReason(text);
}

std::string Reason(const boost::system::error_code& error) {
  namespace asio_error = boost::asio::error;
  if (error == asio_error::address_in_use) return "address already in use";
  if (error == asio_error::access_denied) return "permission denied";
  if (error == asio_error::address_family_not_supported) return "address family not supported";
  if (error == asio_error::no_descriptors) return "too many open files";
  if (error == asio_error::no_buffer_space || error == asio_error::no_memory) {
    return "out of memory";
  }
  return SystemText(error);
}

}  // namespace

Result<unsigned short> ParseListenPort(std::string_view address) {
  if (!address.starts_with(':')) {
    return Fail(CannotListenOn(address, "the address must be \":\" and a port"));
  }
  const std::string_view port = address.substr(1);
  if (port.empty()) {
    return static_cast<unsigned short>(0);
  }
  unsigned value = 0;
  // Parsing stops at the first non-digit without an error, so "80a" yields 80 and only `whole`
  // shows the leftover.
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  const bool whole = end == port.data() + port.size();
  // There are two ways to be too large: 65536 fits an unsigned and is caught by kMaxPort, while
  // 99999999999 overflows it and leaves value at 0, so only the error code tells.
  if (error == std::errc::result_out_of_range ||
      (error == std::errc() && whole && value > kMaxPort)) {
    return Fail(CannotListenOn(port, "port out of range"));
  }
  if (error != std::errc() || !whole) {
    return Fail(CannotListenOn(port, "not a port"));
  }
  return static_cast<unsigned short>(value);
}

std::string ListenFailure(unsigned short port, const boost::system::error_code& error,
                          std::string_view host) {
  const std::string where = port == 0 ? "a free port" : "port " + std::to_string(port);
  const std::string on = host.empty() ? std::string() : std::string(host) + " ";
  return "cannot listen on " + on + where + ": " + Reason(error);
}

Result<std::string> ParseListenHost(std::string_view text) {
  if (text == kLocalhost) {
    return std::string(kLoopbackV4);
  }
  std::string_view literal = text;
  // More than two characters are required so that stripping leaves something; "[]" keeps its
  // brackets.
  const bool bracketed = literal.size() > 2 && literal.starts_with('[') && literal.ends_with(']');
  if (bracketed) literal = literal.substr(1, literal.size() - 2);
  const auto address = text::ParseIp(literal);
  // Brackets belong around an IPv6 address only.
  if (!address || (bracketed && literal.find(':') == std::string_view::npos)) {
    return std::unexpected(config::InvalidSetting(
        kListenAddress.name, text, "it must be an IPv4 or IPv6 address, or localhost"));
  }
  return text::FormatIp(*address);
}

std::string JoinListenAddress(std::string_view host, std::string_view port) {
  // `port` brings its own ":", so "::1" and ":8099" give "[::1]:8099".
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]" + std::string(port);
  }
  return std::string(host) + std::string(port);
}

SplitAddress SplitListenAddress(std::string_view address) {
  auto split = text::SplitHostAndPort(address);
  // An IPv6 address is written in brackets, any other without.
  if (!split || !text::ParseIp(split->host) ||
      split->bracketed != (split->host.find(':') != std::string::npos)) {
    return {.host = {}, .port = std::string(address)};
  }
  // The colon goes back on because ParseListenPort rejects text that does not start with it.
  return {.host = std::move(split->host), .port = ":" + split->port};
}

}  // namespace quenlith::server
