#pragma once

#include <string>
#include <string_view>

namespace quenlith::logging {

/// The client address of a request line: empty when `peer_ip` is not a valid IP; else the first
/// entry of X-Forwarded-For when every comma-separated entry (blanks around it removed) is a
/// valid IP, else the same for X-Real-IP, else the peer's address in its usual text form.
std::string ClientAddress(std::string_view peer_ip, std::string_view x_forwarded_for,
                          std::string_view x_real_ip);

}  // namespace quenlith::logging
