#pragma once

namespace quenlith::platform {

/// Whether a listening socket should set SO_REUSEADDR. On POSIX systems it lets a restarted
/// service bind its port while old connections linger in TIME_WAIT; on Windows it would let
/// another program bind the same port beside ours.
bool ListenerReusesAddress();

}  // namespace quenlith::platform
