/*
 * The Windows answer is fixed too, whatever the port or socket.
 */
#include "platform/listener.h"

namespace quenlith::platform {

bool ListenerReusesAddress() { return false; }

}  // namespace quenlith::platform
