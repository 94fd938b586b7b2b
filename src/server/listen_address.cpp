#include "server/listen_address.h"

#include <boost/asio/error.hpp>
#include <charconv>
#include <string>

#include "text/quote.h"
#include "text/system_reason.h"

namespace quenlith::server {

namespace {

constexpr unsigned kMaxPort = 65535;

std::string CannotListenOn(std::string_view written, std::string_view reason) {
  return "cannot listen on " + text::Quote(written) + ": " + std::string(reason);
}

// The system's own text for an error no case below names, in the form of the others: first
// letter lower-cased, no final full stop or line break.
std::string SystemText(const boost::system::error_code& error) {
  std::string text = error.message();
  while (!text.empty() &&
         (text.back() == '.' || text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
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
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  const bool whole = end == port.data() + port.size();
  if (error == std::errc::result_out_of_range ||
      (error == std::errc() && whole && value > kMaxPort)) {
    return Fail(CannotListenOn(port, "port out of range"));
  }
  if (error != std::errc() || !whole) {
    return Fail(CannotListenOn(port, "not a port"));
  }
  return static_cast<unsigned short>(value);
}

std::string ListenFailure(unsigned short port, const boost::system::error_code& error) {
  const std::string where = port == 0 ? "a free port" : "port " + std::to_string(port);
  return "cannot listen on " + where + ": " + Reason(error);
}

}  // namespace quenlith::server
