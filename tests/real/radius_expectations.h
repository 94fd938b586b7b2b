#pragma once

// What the FreeRADIUS example's tests expect of its answers and of its reject log, shared by the
// tests against the real service and those against a stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "real/freeradius_server.h"
#include "support/fake_token_endpoint.h"

namespace quenlith::real {

inline constexpr std::string_view kAccept = "Access-Accept";
inline constexpr std::string_view kChallenge = "Access-Challenge";
inline constexpr std::string_view kReject = "Access-Reject";
/// The client identifier the tests register, and the user who logs in.
inline constexpr std::string_view kAppId = "radius-app";
inline constexpr std::string_view kUser = "alice";
/// The example's State: this prefix, then the attempt's uuid.
inline constexpr std::string_view kStatePrefix = "quenlith:";
/// RFC 2865: one attribute value holds at most 253 bytes.
inline constexpr size_t kMaxAttributeLength = 253;
inline constexpr std::string_view kPendingMessage =
    "Sign-in not finished yet. Finish it in the browser, then answer this prompt.";
/// The reason of a reject for an answer that names no user, with the example's default switch.
inline constexpr std::string_view kUnverifiedReason =
    "the service signed the user in without checking who it was: identity checking is off in "
    "the service (set OIDC_ISSUER there), and accept_unverified_sign_ins is not yes";

/// Each Access-Reject leaves exactly one line, naming the user and the reason.
inline void ExpectOneRejectLine(FreeRadius& radius, size_t lines_before, std::string_view user,
                                std::string_view reason) {
  const auto lines = radius.RejectLog();
  ASSERT_EQ(lines.size(), lines_before + 1) << "reject log:\n" << ::testing::PrintToString(lines);
  EXPECT_THAT(lines.back(), ::testing::HasSubstr("quenlith: Access-Reject for \"" +
                                                 std::string(user) + "\" from 127.0.0.1: "));
  EXPECT_THAT(lines.back(), ::testing::HasSubstr(reason));
}

/// radclient's whole output, for failure messages.
inline std::string Describe(const RadiusAnswer& answer) { return answer.transcript; }

/// An answer of the service (or its stand-in) with a JSON body.
inline support::Reply JsonAnswer(std::string status_line, std::string body) {
  support::Reply reply = support::Reply::Status(std::move(status_line), std::move(body));
  reply.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  return reply;
}

}  // namespace quenlith::real
