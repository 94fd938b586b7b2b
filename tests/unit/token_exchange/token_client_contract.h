#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "support/fake_token_endpoint.h"
#include "token_exchange/token_client.h"

// What every platform's token client must do, written once and run against each transport the
// build has: plain HTTP everywhere, HTTPS where the test peer can speak TLS.
namespace quenlith::token_exchange::contract {

/// Safety bound only: every exchange ends long before it unless something is broken.
inline constexpr std::chrono::seconds kSafetyBound{30};
inline constexpr std::chrono::milliseconds kFullLimit{10'000};
inline constexpr char kFormType[] = "application/x-www-form-urlencoded";
inline constexpr char kForm[] =
    "client_id=app&code=abc&code_verifier=xyz&grant_type=authorization_code";

/// One way of reaching the peer: how to start it and a client that can talk to it.
struct Transport {
  std::string name;
  std::function<std::unique_ptr<support::FakeTokenEndpoint>()> start_endpoint;
  std::function<std::unique_ptr<TokenClient>()> make_client;
};

inline void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.name; }

inline std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param.name;
}

/// Posts and waits for the completion (at most kSafetyBound).
TokenResult SendAndWait(TokenClient& client, TokenRequest request);

TokenRequest FormPost(std::string url, std::chrono::milliseconds limit = kFullLimit);

/// The result in a line, for failure messages.
std::string Describe(const TokenResult& result);

class TokenClientContract : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override;

  TokenResult Post(std::string_view path, std::chrono::milliseconds limit = kFullLimit);

  /// "Post \"<address of path>\": <reason>".
  std::string SendFailureText(std::string_view path, std::string_view reason) const;

  std::unique_ptr<support::FakeTokenEndpoint> endpoint_;
  std::unique_ptr<TokenClient> client_;
};

}  // namespace quenlith::token_exchange::contract
