/*
 * Turns a request that fails validation into a failure that quotes the record.
 */
#include "data/store.h"

namespace quenlith::data {

Result<void> CheckSavable(const OidcRequest& request) {
  if (!validOidcRequest(request)) {
    return Fail("Invalid record: " + FormatRecord(request));
  }
  return {};
}

}  // namespace quenlith::data
