#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "records/oidc_request.h"

namespace quenlith::records {

/// The stored form of a record, for stores outside this process: one field after another, each
/// as its name, "=", the decimal length of its value, ":", the value's bytes and a line feed
/// ("State=28:...\n"). Flags are "1" or "0". Every field of the record is written; a new field
/// of `OidcRequest` needs one row in the codec's field table (record_codec.cpp) and nothing else.
std::string EncodeRecord(const OidcRequest& request);

/// A list of texts as one value: each text as its decimal length, ":" and its bytes
/// ("3:vpn5:staff"); empty for no texts.
std::string EncodeTextList(const std::vector<std::string>& texts);

/// The texts of an encoded list. Fails with "unreadable record: a bad list" on a malformed one.
[[nodiscard]] Result<std::vector<std::string>> DecodeTextList(std::string_view encoded);

/// The record of an encoded value. Fields the table does not know are skipped, and fields the
/// value lacks keep their defaults, so instances of different versions can share records. Fails
/// with "unreadable record: ..." on a malformed value.
[[nodiscard]] Result<OidcRequest> DecodeRecord(std::string_view encoded);

}  // namespace quenlith::records
