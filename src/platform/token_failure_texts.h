#pragma once

#include <string_view>

// Reasons in token failure texts, worded alike by every platform's client.
namespace quenlith::platform {

constexpr std::string_view kDeadlineAwaitingHeaders =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr std::string_view kDeadlineReadingBody =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
constexpr std::string_view kCanceled = "context canceled";
constexpr std::string_view kCertificateFailure = "tls: failed to verify certificate: x509: ";

}  // namespace quenlith::platform
