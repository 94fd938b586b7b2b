#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "identity/provider_documents.h"
#include "token_exchange/token_client.h"

// The pure rules of a device sign-in (RFC 8628): what a token answer means, when to ask next,
// and what the caller is told at the start.
namespace quenlith::endpoints {

/// What one answer of the token endpoint to a device code means.
enum class PollVerdict {
  kPending,      // authorization_pending: ask again after the interval
  kSlowDown,     // slow_down: ask again, kSlowDownStep later than before, for good
  kDenied,       // access_denied: the user refused
  kExpired,      // expired_token: the code ran out
  kFailed,       // anything else: no answer, another status or error
  kTokenAnswer,  // 200: a token answer, for the judge
};

/// Seconds a slow_down adds to the interval (RFC 8628 section 3.5).
inline constexpr std::chrono::seconds kSlowDownStep{5};

/// Bytes of a token endpoint's error answer read to learn its `error`.
inline constexpr std::size_t kErrorAnswerLimit = 4096;

/// The verdict on `result`, the outcome of a device code's token request made with
/// `error_body_limit` set.
PollVerdict DecidePoll(const token_exchange::TokenResult& result);

/// The interval to poll at for a code that lives `lifetime` (1 s or more) when the provider says
/// `given` seconds: within 1 s and the lifetime, as waiting longer than the code lives or less
/// than a second is never what a provider means.
std::chrono::seconds PollInterval(std::int64_t given, std::chrono::seconds lifetime);

/// The interval after an answer judged `verdict`, from `interval`, never past `longest`.
std::chrono::seconds NextInterval(std::chrono::seconds interval, PollVerdict verdict,
                                  std::chrono::seconds longest);

/// When to ask next: `interval` after `now`, but never past `deadline`, when the code expires.
/// Any interval, however long, gives a time between `now` and `deadline`.
std::chrono::steady_clock::time_point NextPollAt(std::chrono::steady_clock::time_point now,
                                                 std::chrono::seconds interval,
                                                 std::chrono::steady_clock::time_point deadline);

/// The refusal reasons the caller sees.
inline constexpr std::string_view kDeniedReason = "sign-in denied";
inline constexpr std::string_view kExpiredReason = "code expired";
inline constexpr std::string_view kFailedReason = "token request failed";

/// The 200 answer to a started device sign-in: uuid, user_code, verification_uri,
/// verification_uri_complete (only when given), expires_in, interval, in this order.
std::string DeviceStartAnswer(std::string_view uuid, const identity::DeviceAuthorization& grant);

/// The 502 answer's body when the device authorization request failed for `details`.
std::string DeviceFailureAnswer(std::string_view details);

}  // namespace quenlith::endpoints
