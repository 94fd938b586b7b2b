/*
 * A compile-time constant answers for POSIX; no socket or setting is consulted.
 */
#include "platform/listener.h"

namespace quenlith::platform {

bool ListenerReusesAddress() { return true; }

}  // namespace quenlith::platform
