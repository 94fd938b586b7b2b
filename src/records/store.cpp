#include "records/store.h"

namespace quenlith::records {

Result<void> CheckSavable(const OidcRequest& request) {
  if (!validOidcRequest(request)) {
    return Fail("Invalid record: " + FormatRecord(request));
  }
  return {};
}

}  // namespace quenlith::records
