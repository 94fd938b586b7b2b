// Who may get in: the real binary with groups and step-up settings, against the loopback
// provider of the identity tests, whose ID tokens carry whatever claims a case needs.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/identity_fixture.h"
#include "support/login_helpers.h"

namespace quenlith::e2e {
namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

class GroupsTest : public IdentityTest {
 protected:
  void StartVerifyingWith(const Environment& more) {
    Environment environment{{"OIDC_ISSUER", Issuer()}, {"OIDC_EXTRA_SCOPES", "profile openid"}};
    environment.insert(environment.end(), more.begin(), more.end());
    StartService(std::move(environment));
  }

  // A sign-in whose ID token carries `claims` (JSON members, each followed by a comma) and the
  // caller's `user` alice: the answers of its callback and, after it, of /checkStatus.
  std::pair<Result<HttpResponse>, Result<HttpResponse>> SignIn(std::string_view claims,
                                                               Login* started = nullptr) {
    const Login login = Begin("alice");
    if (started != nullptr) *started = login;
    ServeToken(first_key_.Sign(Claims(login.nonce, "alice", claims)));
    auto callback = Callback(login);
    return {std::move(callback), service_->CheckStatus(login.uuid)};
  }

  static std::string Authenticated(std::string_view groups) {
    return fmt::format(R"({{"authenticated":true,"subject":"{}","user":"alice"{}}})", kSubject,
                       groups);
  }
  static std::string NotAllowed(std::string_view reason) {
    return fmt::format(R"({{"error":"The sign-in is not allowed: {}"}})", reason);
  }
  static std::string Refused(std::string_view reason) {
    return fmt::format(R"({{"authenticated":false,"refused":"{}"}})", reason);
  }
};

// `count` groups as a JSON array.
std::string ManyGroups(std::size_t count) {
  std::string list = "[";
  for (std::size_t i = 0; i < count; ++i) list += fmt::format("{}\"g{}\"", i > 0 ? "," : "", i);
  return list + "]";
}

TEST_F(GroupsTest, RequiredGroupsLetMembersInWithTheirGroupsAndRefuseTheRest) {
  // Asked only when the token lacks the claim; it has no groups either.
  idp_->SetReply(std::string(kUserinfoPath),
                 Reply::Status("200 OK", fmt::format(R"({{"sub":"{}"}})", kSubject)));
  StartVerifyingWith(
      {{"OIDC_GROUPS_CLAIM", "realm_access.roles"}, {"OIDC_REQUIRED_GROUPS", "vpn admins"}});
  const struct {
    const char* name;
    std::string claims;
    std::string refused;  // empty: accepted
    std::string status;
  } cases[] = {
      {"member", R"("realm_access":{"roles":["staff","vpn","\u00e9quipe"]},)", "",
       Authenticated(R"(,"groups":["staff","vpn","équipe"])")},
      {"in no required group", R"("realm_access":{"roles":["staff"]},)", "not in a required group",
       ""},
      {"case differs", R"("realm_access":{"roles":["VPN"]},)", "not in a required group", ""},
      {"no claim, here or in userinfo", "", "not in a required group", ""},
      {"moved out of the token",
       R"("_claim_names":{"realm_access":"src1"},)"
       R"("_claim_sources":{"src1":{"endpoint":"https://graph.example.com/x"}},)",
       "groups not in the token", ""},
      {"too many", R"("realm_access":{"roles":)" + ManyGroups(257) + "},", "too many groups", ""},
  };
  std::vector<std::string> refusal_lines;
  for (const auto& c : cases) {
    Login login;
    const auto [callback, status] = SignIn(c.claims, &login);
    if (c.refused.empty()) {
      ASSERT_TRUE(callback) << c.name << ": " << callback.error().message;
      EXPECT_EQ(callback->status, 200) << c.name << ": " << callback->body;
      ExpectJson(status, 200, c.status, c.name);
      continue;
    }
    ExpectJson(callback, 403, NotAllowed(c.refused), c.name);
    ExpectJson(status, 200, Refused(c.refused), c.name);
    refusal_lines.push_back("Login refused for UUID: " + login.uuid + ": " + c.refused);
  }
  auto log = service_->SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  const auto messages = support::LogMessages(*log);
  for (const std::string& line : refusal_lines) EXPECT_THAT(messages, ::testing::Contains(line));
  // The log names refusals, never anybody's groups.
  EXPECT_THAT(*log, Not(HasSubstr("staff")));
  EXPECT_THAT(service_->AllOutput(),
              HasSubstr("Optional settings in force: OIDC_ISSUER=" + Issuer() +
                        ", OIDC_EXTRA_SCOPES=profile openid, OIDC_GROUPS_CLAIM=realm_access.roles, "
                        "OIDC_REQUIRED_GROUPS=vpn admins\n"));
}

TEST_F(GroupsTest, GroupsAbsentFromTheTokenComeFromUserinfo) {
  idp_->SetReply(
      std::string(kUserinfoPath),
      Reply::Status("200 OK", fmt::format(R"({{"sub":"{}","groups":"vpn"}})", kSubject)));
  StartVerifyingWith({{"OIDC_GROUPS_CLAIM", "groups"}});
  const auto [callback, status] = SignIn("");
  ASSERT_TRUE(callback) << callback.error().message;
  EXPECT_EQ(callback->status, 200) << callback->body;
  ExpectJson(status, 200, Authenticated(R"(,"groups":["vpn"])"), "status");
  EXPECT_EQ(RequestsTo(kUserinfoPath), 1u);
}

TEST_F(GroupsTest, StepUpIsAskedForAndItsRefusalsSayWhy) {
  StartVerifyingWith(
      {{"OIDC_MAX_AGE", "300"}, {"OIDC_ACR_VALUES", "urn:mfa  phr"}, {"OIDC_PROMPT", "login"}});
  const std::int64_t now = UnixNow();
  const struct {
    const char* name;
    std::string claims;
    std::string refused;  // empty: accepted
  } cases[] = {
      {"fresh and strong", fmt::format(R"("auth_time":{},"acr":"urn:mfa",)", now - 10), ""},
      {"too old", fmt::format(R"("auth_time":{},"acr":"urn:mfa",)", now - 3600), "sign-in too old"},
      {"no auth_time", R"("acr":"phr",)", "sign-in too old"},
      {"an hour ahead", fmt::format(R"("auth_time":{},"acr":"urn:mfa",)", now + 3600),
       "sign-in time in the future"},
      {"weak", fmt::format(R"("auth_time":{},"acr":"pwd",)", now), "authentication level not met"},
      {"no acr", fmt::format(R"("auth_time":{},)", now), "authentication level not met"},
  };
  for (const auto& c : cases) {
    Login login;
    const auto [callback, status] = SignIn(c.claims, &login);
    if (c.refused.empty()) {
      ASSERT_TRUE(callback) << c.name << ": " << callback.error().message;
      EXPECT_EQ(callback->status, 200) << c.name << ": " << callback->body;
      // Without OIDC_GROUPS_CLAIM the answer is as it always was.
      ExpectJson(status, 200, Authenticated(""), c.name);
    } else {
      ExpectJson(callback, 403, NotAllowed(c.refused), c.name);
      ExpectJson(status, 200, Refused(c.refused), c.name);
    }
    auto location = service_->AuthorizationUrl(login.uuid);
    ASSERT_TRUE(location) << location.error().message;
    EXPECT_THAT(*location,
                ::testing::EndsWith("&state=" + login.uuid +
                                    "&max_age=300&acr_values=urn%3Amfa+phr&prompt=login"))
        << c.name;
  }
}

}  // namespace
}  // namespace quenlith::e2e
