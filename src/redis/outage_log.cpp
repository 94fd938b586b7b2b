/*
 * Reports changes between working and failing, not single failures: one flag, healthy at the
 * start, lets a line through only when it flips.
 */
#include "redis/outage_log.h"

#include "logging/process_logger.h"
#include "text/log_escape.h"

namespace quenlith::redis {

OutageLog::OutageLog(std::string_view address) : address_(text::EscapeForLog(address)) {}

// The flag stays as it is, so a recovery line may name another server than the outage line did.
void OutageLog::SetAddress(std::string_view address) { address_ = text::EscapeForLog(address); }

void OutageLog::Trouble(std::string_view reason) {
  if (healthy_) {
    healthy_ = false;
    logging::Print("Record store unavailable: Redis at {}: {}", address_,
                   text::EscapeForLog(reason));
  }
}

void OutageLog::Healthy() {
  if (!healthy_) {
    healthy_ = true;
    logging::Print("Record store available again: Redis at {}", address_);
  }
}

}  // namespace quenlith::redis
