/*
 * Turns token endpoint answers into verdicts, works out when the next poll is due, and builds the
 * JSON bodies that answer a device start. PollInterval gives the first interval, NextInterval
 * widens it after a slow-down verdict from DecidePoll, and NextPollAt turns it into a point in
 * time. The functions share no state, so the caller keeps the interval and deadline between polls.
 */
#include "endpoints/device_poll.h"

#include <algorithm>
#include <string>

#include "http/json_writer.h"
#include "http/status.h"

namespace quenlith::endpoints {

PollVerdict DecidePoll(const token_exchange::TokenResult& result) {
  // Must come first: the checks below dereference the result.
  if (!result) return PollVerdict::kFailed;
  if (result->status == http::status::kOk) return PollVerdict::kTokenAnswer;
  // Only a 400 or 401 body is searched for an error code; a 503 gives kFailed with its body
  // unread.
  if (result->status != http::status::kBadRequest &&
      result->status != http::status::kUnauthorized) {
    return PollVerdict::kFailed;
  }
  const std::string error = identity::OAuthErrorCode(result->body);
  if (error == "authorization_pending") return PollVerdict::kPending;
  if (error == "slow_down") return PollVerdict::kSlowDown;
  if (error == "access_denied") return PollVerdict::kDenied;
  if (error == "expired_token") return PollVerdict::kExpired;
  return PollVerdict::kFailed;
}

std::chrono::seconds PollInterval(std::int64_t given, std::chrono::seconds lifetime) {
  // The inner max keeps the upper bound at 1 or more, since std::clamp is undefined when its
  // bounds cross. With a 900 s lifetime, 0 becomes 1 and 5000 becomes 900.
  return std::chrono::seconds(
      std::clamp<std::int64_t>(given, 1, std::max<std::int64_t>(lifetime.count(), 1)));
}

std::chrono::seconds NextInterval(std::chrono::seconds interval, PollVerdict verdict,
                                  std::chrono::seconds longest) {
  // With a longest of 900 s, a slow-down turns 5 into 10 and 897 into 900; an interval already
  // above the longest stays as it is.
  if (verdict != PollVerdict::kSlowDown) return interval;
  // Compared before adding, so that no interval can overflow.
  return interval >= longest - kSlowDownStep ? std::max(interval, longest)
                                             : interval + kSlowDownStep;
}

std::chrono::steady_clock::time_point NextPollAt(std::chrono::steady_clock::time_point now,
                                                 std::chrono::seconds interval,
                                                 std::chrono::steady_clock::time_point deadline) {
  // Past this line the remaining time is positive. With 4.2 s left it rounds up to 5, so an
  // interval of 5 gives the deadline and 4 gives now plus 4 s.
  if (deadline <= now) return now;
  // Compared in whole seconds: a long interval in the clock's own units would overflow.
  if (interval >= std::chrono::ceil<std::chrono::seconds>(deadline - now)) return deadline;
  return now + interval;
}

std::string DeviceStartAnswer(std::string_view uuid, const identity::DeviceAuthorization& grant) {
  // Written by hand: the members keep the order callers were promised, not sorted by name.
  std::string out = "{";
  auto text = [&out](std::string_view name, std::string_view value) {
    // A size above 1 means a member already follows the opening brace.
    if (out.size() > 1) out += ',';
    http::AppendJsonString(out, name);
    out += ':';
    http::AppendJsonString(out, value);
  };
  auto number = [&out](std::string_view name, std::int64_t value) {
    // The comma is unconditional because numbers are written only after the text members.
    out += ',';
    http::AppendJsonString(out, name);
    out += ':';
    out += std::to_string(value);
  };
  text("uuid", uuid);
  text("user_code", grant.user_code);
  text("verification_uri", grant.verification_uri);
  if (!grant.verification_uri_complete.empty()) {
    text("verification_uri_complete", grant.verification_uri_complete);
  }
  number("expires_in", grant.expires_in);
  number("interval", grant.interval);
  out += '}';
  return out;
}

std::string DeviceFailureAnswer(std::string_view details) {
  return http::WriteJson(
      {{"details", std::string(details)}, {"error", "Device authorization failed"}});
}

}  // namespace quenlith::endpoints
