/*
 * Checks what /requestOIDC stores for a new sign-in attempt, once with an identity verifier and
 * once with a null one. Start sends the query, takes the uuid from the answer and loads the record
 * stored under it, so the answer and the store are tested together. Parameter then reads single
 * values out of the authorization address in that record.
 */
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "endpoints/endpoints.h"
#include "http/query_parser.h"
#include "logging/process_logger.h"
#include "records/memory_store.h"
#include "support/captured_log.h"

namespace quenlith::endpoints {
namespace {

class LoginStartTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetProcessLoggerOutput(&silent_, logging::Layout::kEarly); }
  // The logger is shared by the whole process and holds a pointer to silent_, so it must be reset
  // before the fixture and its log are destroyed.
  void TearDown() override { logging::SetProcessLoggerOutput(nullptr, logging::Layout::kEarly); }

  // The record /requestOIDC?<query> stored.
  records::OidcRequest Start(std::string query, const Verifier& verifier) {
    http::Request request;
    request.method = "GET";
    request.path = "/requestOIDC";
    request.raw_query = std::move(query);
    http::RequestContext context(std::move(request));
    RequestOIDC(context, config::Config{}, *store_, verifier);
    EXPECT_EQ(context.response().status, 200) << context.response().body;
    std::smatch uuid;
    const std::string body = context.response().body;
    EXPECT_TRUE(std::regex_search(body, uuid, std::regex(R"re("uuid":"([^"]+)")re"))) << body;
    // Without a match the uuid is empty and the lookup finds nothing. The fallback to an empty
    // record then lets the test end with failed checks instead of a crash.
    auto record = store_->RetrieveRecord(uuid[1].str());
    EXPECT_TRUE(record);
    return record.value_or(records::OidcRequest{});
  }

  // Returns the decoded value, or an empty string if the name is missing. Without a question mark,
  // npos + 1 is 0 and the whole address is parsed.
  static std::string Parameter(const std::string& url, std::string_view name) {
    return std::string(
        http::ParseQuery(std::string_view(url).substr(url.find('?') + 1)).First(name).value_or(""));
  }

  support::CapturedLog silent_;
  std::unique_ptr<records::RecordStore> store_ = records::OpenDB(60, 0, 10);
};

TEST_F(LoginStartTest, WithVerificationTheAttemptKeepsANonceAndTheUser) {
  auto verifier = std::make_shared<identity::IdentityVerifier>(
      identity::IdentitySettings{.issuer = "https://idp.example.com",
                                 .scope = "openid read write email",
                                 .user_claim = "preferred_username",
                                 .user_match = identity::UserMatch::kExact},
      identity::Fetch{}, identity::TokenChecks{}, identity::SystemClocks());
  const records::OidcRequest first =
      Start("url=https://idp.example.com/s&appid=app&user=alice", verifier);
  const records::OidcRequest second = Start("url=https://idp.example.com/s&appid=app", verifier);
  EXPECT_EQ(first.RequestedUser, "alice");
  EXPECT_EQ(second.RequestedUser, "");
  EXPECT_EQ(first.Nonce.size(), 28u);
  EXPECT_NE(first.Nonce, second.Nonce);
  EXPECT_NE(first.Nonce, first.State);
  // The nonce sent to the provider has to be the one kept, as the token is later checked against
  // the stored value.
  EXPECT_EQ(Parameter(first.Url, "nonce"), first.Nonce);
  EXPECT_EQ(Parameter(first.Url, "scope"), "openid read write email");
}

TEST_F(LoginStartTest, WithoutVerificationTheUserIsIgnored) {
  const records::OidcRequest record =
      Start("url=https://idp.example.com/s&appid=app&user=alice", nullptr);
  EXPECT_EQ(record.RequestedUser, "");
  EXPECT_EQ(record.Nonce, "");
  EXPECT_EQ(Parameter(record.Url, "scope"), "read write");
  EXPECT_EQ(record.Url.find("nonce"), std::string::npos);
}

}  // namespace
}  // namespace quenlith::endpoints
