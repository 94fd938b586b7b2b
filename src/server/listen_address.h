#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quenlith::server {

/// The TCP port of a listen address ":<port>" (all interfaces). An empty port gives 0 (any free
/// port). Fails for anything else, naming the port text as written (the address when it does
/// not start with ":"): "cannot listen on \"abc\": not a port", "cannot listen on \"65536\":
/// port out of range", "cannot listen on \"h:80\": the address must be \":\" and a port".
[[nodiscard]] Result<unsigned short> ParseListenPort(std::string_view address);

/// The text of a failure to open, bind or listen on a socket for `port` (0: a free port of the
/// system's choice): "cannot listen on port 8099: address already in use". The usual causes
/// read the same on every platform; others give the system's text, first letter lower-cased.
std::string ListenFailure(unsigned short port, const boost::system::error_code& error);

}  // namespace quenlith::server
