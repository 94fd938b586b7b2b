#pragma once

// The FreeRADIUS example in front of the real service: the fixture that starts a fake provider,
// the service and FreeRADIUS, and walks a user through the login.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "real/freeradius_server.h"
#include "real/radius_expectations.h"
#include "support/fake_token_endpoint.h"
#include "support/http_client.h"
#include "support/login_helpers.h"

#ifndef QUENLITH_BINARY
#error "QUENLITH_BINARY (the path of the built service) must be defined by the build"
#endif
#ifndef QUENLITH_EXAMPLES
#error "QUENLITH_EXAMPLES (the path of examples/freeradius) must be defined by the build"
#endif

namespace quenlith::real {

inline constexpr int kOk = 200;
inline constexpr int kFound = 302;
inline constexpr int kForbidden = 403;
/// Where the fake provider takes the code.
inline constexpr std::string_view kTokenPath = "/site1/OidcToken.aspx";

inline double Milliseconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

/// The steps of one login, timed for the guide, never a pass condition. Each RADIUS exchange
/// includes starting radclient, which loads the dictionaries first.
class LoginTimer {
 public:
  /// Starts timing the next step from now.
  void Restart() { mark_ = std::chrono::steady_clock::now(); }
  /// Ends the step `name`, and starts the next.
  void Lap(std::string_view name) {
    const auto now = std::chrono::steady_clock::now();
    laps_.emplace_back(name, now - mark_);
    mark_ = now;
  }
  /// Prints the steps and their sum as `label`, and records the sum as property `property`.
  void Report(std::string_view label, const std::string& property) const {
    std::chrono::steady_clock::duration whole{};
    std::cout << label << ":";
    for (const auto& [name, duration] : laps_) {
      std::cout << " " << name << " " << Milliseconds(duration) << " ms,";
      whole += duration;
    }
    std::cout << " whole " << Milliseconds(whole) << " ms\n";
    ::testing::Test::RecordProperty(property, std::to_string(Milliseconds(whole)));
  }

 private:
  std::chrono::steady_clock::time_point mark_ = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string_view, std::chrono::steady_clock::duration>> laps_;
};

/// FreeRADIUS with the example configured for the real service, a fake provider whose token
/// endpoint accepts every code, and the service itself.
class RadiusLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto endpoint = support::FakeTokenEndpoint::Start();
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    idp_ = std::move(*endpoint);
    idp_->SetReply(std::string(kTokenPath), support::Reply::Status("200 OK"));
    PrepareProvider();
    if (HasFatalFailure()) return;

    support::LaunchOptions options;
    options.environment = ServiceEnvironment();
    auto service = support::LoginService::Start(QUENLITH_BINARY, std::move(options));
    ASSERT_TRUE(service) << service.error().message;
    service_ = std::move(*service);

    auto radius =
        FreeRadius::Start(QUENLITH_EXAMPLES, {.service_url = service_->BaseUrl(),
                                              .provider_url = idp_->Url("/site1"),
                                              .client_id = std::string(kAppId),
                                              .public_url = service_->BaseUrl(),
                                              .accept_unverified_sign_ins = AcceptUnverified(),
                                              .flow = Flow()});
    ASSERT_TRUE(radius) << radius.error().message;
    radius_ = std::move(*radius);
  }

  void TearDown() override {
    if (HasFailure() && radius_) {
      std::cout << "FreeRADIUS output:\n" << radius_->Output() << "\n";
    }
  }

  virtual std::vector<std::pair<std::string, std::string>> ServiceEnvironment() const { return {}; }
  // The example's safety switch; nullopt leaves it as the example has it.
  virtual std::optional<std::string> AcceptUnverified() const { return std::nullopt; }
  // The example's flow; nullopt leaves it as the example has it.
  virtual std::optional<std::string> Flow() const { return std::nullopt; }
  // Further replies of the provider, set before the service starts.
  virtual void PrepareProvider() {}
  // The provider's part between the authorization request (its query given) and the browser's
  // return to /callback.
  virtual Result<void> IssueCode(
      [[maybe_unused]] const std::vector<std::pair<std::string, std::string>>& authorization) {
    return {};
  }

  struct Challenge {
    std::string message;
    std::string link;
    std::string uuid;
    std::string state;
  };

  // An Access-Request without State, which must be challenged with the link.
  Result<Challenge> StartLogin() {
    auto answer = radius_->Send({.user_name = std::string(kUser)});
    if (!answer) {
      return std::unexpected(answer.error());
    }
    static const std::regex kMessage(
        R"(Sign in at (\S+/oidc\?uuid=([A-Za-z0-9_-]{28})) then answer this prompt\.)");
    std::smatch match;
    if (answer->packet_type != kChallenge || !answer->reply_message || !answer->state ||
        !std::regex_match(*answer->reply_message, match, kMessage)) {
      return Fail("expected a challenge with the link:\n" + Describe(*answer));
    }
    return Challenge{.message = *answer->reply_message,
                     .link = match[1],
                     .uuid = match[2],
                     .state = *answer->state};
  }

  // The user opens the link, which leads the browser to the provider's authorization page;
  // returns the parameters of that request.
  Result<std::vector<std::pair<std::string, std::string>>> OpenLink(std::string_view link) {
    const std::string base = service_->BaseUrl();
    if (!link.starts_with(base)) {
      return Fail("the link does not lead to the service: " + std::string(link));
    }
    auto authorization = service_->Get(link.substr(base.size()));
    if (!authorization) {
      return std::unexpected(authorization.error());
    }
    const auto location = authorization->Header("Location");
    if (authorization->status != kFound || !location || !location->starts_with(idp_->Url("/"))) {
      return Fail("the link did not lead to the provider:\n" + authorization->raw_head);
    }
    return support::DecodeForm(location->substr(location->find('?') + 1));
  }

  // What the user does: opens the link, signs in at the provider, which sends the browser back
  // to the service's /callback with a code. Returns the status of the callback's answer.
  Result<int> SignIn(std::string_view link) {
    auto query = OpenLink(link);
    if (!query) {
      return std::unexpected(query.error());
    }
    if (auto issued = IssueCode(*query); !issued) {
      return std::unexpected(issued.error());
    }
    auto callback = service_->Callback("code-issued-by-the-provider",
                                       support::FormValue(*query, "state").value_or(""));
    if (!callback) {
      return std::unexpected(callback.error());
    }
    return callback->status;
  }

  Result<RadiusAnswer> Answer(const Challenge& challenge) {
    return radius_->Send({.user_name = std::string(kUser), .state = challenge.state});
  }

  support::FakeTokenEndpoint& idp() { return *idp_; }
  std::string IdpUrl(std::string_view path) const { return idp_->Url(path); }
  support::LoginService& service() { return *service_; }
  FreeRadius& radius() { return *radius_; }

 private:
  std::unique_ptr<support::FakeTokenEndpoint> idp_;
  std::unique_ptr<support::LoginService> service_;
  std::unique_ptr<FreeRadius> radius_;
};

}  // namespace quenlith::real
