#include "server/listen_address.h"

#include <charconv>
#include <string>

namespace quenlith::server {

namespace {

constexpr unsigned kMaxPort = 65535;

}  // namespace

Result<unsigned short> ParseListenPort(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(prefix + "address " + std::string(address) + ": missing port in address");
  }
  if (address.substr(0, colon).find(':') != std::string_view::npos) {
    return Fail(prefix + "address " + std::string(address) + ": too many colons in address");
  }
  if (colon != 0) {
    return Fail(prefix + "address " + std::string(address) + ": only all interfaces are served");
  }
  const std::string_view port = address.substr(colon + 1);
  if (port.empty()) {
    return static_cast<unsigned short>(0);
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (error == std::errc::result_out_of_range ||
      (error == std::errc() && end == port.data() + port.size() && value > kMaxPort)) {
    return Fail(prefix + "address " + std::string(port) + ": invalid port");
  }
  if (error != std::errc() || end != port.data() + port.size()) {
    return Fail(prefix + "lookup tcp/" + std::string(port) + ": unknown port");
  }
  return static_cast<unsigned short>(value);
}

}  // namespace quenlith::server
