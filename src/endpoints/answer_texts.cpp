#include "endpoints/answer_texts.h"

#include "logging/process_logger.h"
#include "text/url_password.h"

namespace quenlith::endpoints {

void LogSaveFailure(const records::StoreFailure& failure) {
  // An invalid record's text shows its address, which may carry a password.
  logging::Print("Error saving record: {}", text::MaskUrlPassword(failure.message));
}

}  // namespace quenlith::endpoints
