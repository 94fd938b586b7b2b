#pragma once

#include <string_view>

#include "records/store.h"

// The login routes' own answer and log texts that more than one route or flow writes.
namespace quenlith::endpoints {

/// The error answer when the attempt a route needs cannot be read.
inline constexpr std::string_view kRetrieveFailed = "Failed to retrieve URL";
/// The error answer when a new or changed attempt cannot be stored.
inline constexpr std::string_view kSaveFailed = "Failed to save record";
/// The error answer when no key can be made for a new attempt.
inline constexpr std::string_view kStateFailed = "Failed to generate state";

/// Logs "Error saving record: <reason>" for `failure`, a password in an address it shows masked.
void LogSaveFailure(const records::StoreFailure& failure);

}  // namespace quenlith::endpoints
