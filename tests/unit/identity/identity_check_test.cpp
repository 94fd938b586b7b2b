/*
 * Runs an IdentityVerifier against a scripted provider and a clock moved by hand, and checks both
 * what it answers and what it fetches. The fixture builds verifiers whose fetches land in a
 * FakeProvider, which records each request before it replies. Unless a test holds replies back,
 * they arrive inside the call, so the fixture's helper can return a finished outcome. The time
 * rules (one retry a minute, the key set's lifetime) are shown by advancing the clock between
 * checks and comparing the fetch count per address. Tests without the fixture cover the two plain
 * functions, the missing-claim message and the Cache-Control lifetime.
 */
#include "identity/identity_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/process_logger.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"

// The check's flow (discovery, key cache, refetch, claim, userinfo, user match) with stand-ins
// for the provider and for the token verification: a "key set" is the JWKS text itself, and a
// "token" lists its kid and claims as "kid;name=value;...".
namespace quenlith::identity {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kIssuer = "https://id.example.com";
// The issuer with the well-known path appended. Replies are looked up by exact address, so a
// verifier that built any other address would get the provider's 404.
constexpr std::string_view kDiscoveryUrl =
    "https://id.example.com/.well-known/openid-configuration";
constexpr std::string_view kJwksUrl = "https://id.example.com/keys";
constexpr std::string_view kUserinfoUrl = "https://id.example.com/userinfo";
// Names the same issuer and addresses as the constants above. The verifier learns the key and
// userinfo addresses from this text, so a change in one place must be made in both.
constexpr std::string_view kDiscovery =
    R"({"issuer":"https://id.example.com","jwks_uri":"https://id.example.com/keys",)"
    R"("userinfo_endpoint":"https://id.example.com/userinfo"})";

// A key set that stands for the JWKS text it was read from. Only FakeVerify looks inside it, so
// the key set's own type is never needed.
KeySet FakeKeySet(std::string jwks) {
  // The shared pointer returned below shares ownership of this string while pointing at it under
  // another type. The text thus lives as long as any copy of the key set, and the string's own
  // deleter runs at the end.
  auto text = std::make_shared<const std::string>(std::move(jwks));
  return KeySet(
      std::shared_ptr<const KeySet::Keys>(text, reinterpret_cast<const KeySet::Keys*>(text.get())));
}

// Undoes the cast of FakeKeySet, so it is valid only for key sets made there. The reference lasts
// as long as the key set's shared text.
const std::string& JwksOf(const KeySet& keys) {
  return *reinterpret_cast<const std::string*>(keys.keys());
}

// Refuses in a fixed order: unknown key, then nonce, then issuer and client. A token with several
// faults reports the first of them, which is what the tests compare.
std::expected<VerifiedIdToken, TokenRefusal> FakeVerify(std::string_view token, const KeySet& keys,
                                                        const TokenExpectations& expected) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = token.find(';', start);
    // At the last part `end` is npos, and substr cuts the oversized length down to what remains.
    // "k1;sub=s1" gives "k1" and "sub=s1"; an empty token gives one empty part, so parts[0] always
    // exists.
    parts.emplace_back(token.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A plain substring search: the set "k1 k2" holds both k1 and k2. Kids in the tests must
  // therefore not be contained in one another, as k1 would be in k10.
  if (JwksOf(keys).find(parts[0]) == std::string::npos) {
    return std::unexpected(TokenRefusal{TokenFault::kUnknownKey, "no key fits the token"});
  }
  VerifiedIdToken verified;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // Each part after the kid needs a "=". The split is at the first one, so a value may itself
    // contain "=".
    const std::size_t equals = parts[i].find('=');
    verified.string_claims[parts[i].substr(0, equals)] = parts[i].substr(equals + 1);
  }
  // A token without a nonce reads as an empty one here, since operator[] adds the missing entry.
  // It is then refused unless the caller expects an empty nonce.
  if (verified.string_claims["nonce"] != expected.nonce) {
    return std::unexpected(TokenRefusal{TokenFault::kNonce, "the nonce differs"});
  }
  // Checks the verifier rather than the token: it must pass on the issuer from its settings and
  // the client id from the request. If it did not, the tests that expect a user would fail with
  // this reason.
  if (expected.issuer != kIssuer || expected.client_id != "app") {
    return std::unexpected(TokenRefusal{TokenFault::kAudience, "unexpected expectations"});
  }
  verified.subject = verified.string_claims["sub"];
  // "groups=a,b" stands for a groups claim, "auth_time=N" for that claim.
  if (auto groups = verified.string_claims.find("groups");
      groups != verified.string_claims.end() && !expected.groups_claim.empty()) {
    verified.groups.found = GroupsClaim::Found::kListed;
    for (std::size_t start = 0; start < groups->second.size();) {
      // The min turns "no further comma" into the end of the text. For "a,b" the steps are start
      // 0, comma 1, name "a"; start 2, comma 3, name "b"; start 4 ends the loop.
      const std::size_t comma = std::min(groups->second.find(',', start), groups->second.size());
      verified.groups.names.push_back(groups->second.substr(start, comma - start));
      start = comma + 1;
    }
  }
  if (auto auth_time = verified.string_claims.find("auth_time");
      auth_time != verified.string_claims.end()) {
    // The number counts seconds from the system clock's epoch, so "99" becomes 99 s after it.
    // std::stoll throws on text that is not a number, so tests must give digits.
    verified.auth_time =
        std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(auth_time->second)));
  }
  return verified;
}

// The provider: a reply per address, each fetch recorded; replies can be held back.
class FakeProvider {
 public:
  // One request as the verifier made it. The bearer is empty when no access token was sent along,
  // which lets a test show where the token goes.
  struct Fetched {
    std::string url;
    std::string bearer;
  };

  // Replaces an earlier reply for the same address, so a test can change the provider between two
  // checks. Fetches already held back keep the reply they were given.
  void Set(std::string_view url, Result<std::string> reply) {
    const std::scoped_lock lock(mutex_);
    replies_.insert_or_assign(std::string(url), std::move(reply));
  }
  // The Cache-Control of the answers for `url` from now on.
  void SetCacheControl(std::string_view url, std::string value) {
    const std::scoped_lock lock(mutex_);
    cache_control_.insert_or_assign(std::string(url), std::move(value));
  }
  void Hold() { holding_ = true; }
  // Replies come from threads of their own, as the token client's would.
  void ReplyFromOtherThreads() { other_threads_ = true; }
  void JoinReplies() {
    std::vector<std::thread> threads;
    {
      const std::scoped_lock lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }
  // Holding ends before the callbacks run, so fetches that they start are answered at once instead
  // of being queued again.
  void ReleaseAll() {
    holding_ = false;
    std::vector<std::function<void()>> held;
    {
      const std::scoped_lock lock(mutex_);
      // Taking the list out under the lock and calling it afterwards avoids a deadlock: a released
      // callback may fetch again, and that fetch locks the same mutex.
      held.swap(held_);
    }
    for (auto& release : held) release();
  }
  // Returns a copy, so a test can walk through it while other fetches are being recorded. The
  // entries are in the order in which the fetches were made.
  std::vector<Fetched> fetched() const {
    const std::scoped_lock lock(mutex_);
    return fetched_;
  }
  // Takes no lock of its own, because fetched() does and the mutex is not recursive.
  std::size_t CountOf(std::string_view url) const {
    std::size_t count = 0;
    for (const auto& f : fetched()) count += f.url == url ? 1 : 0;
    return count;
  }

  // The function returned keeps a pointer to this provider, so the provider must outlive every
  // verifier that may still fetch through it.
  Fetch AsFetch() {
    return [this](std::string url, std::string bearer,
                  std::function<void(Result<FetchedDocument>)> done) {
      // What an address without a scripted reply gets, so an unexpected fetch shows up as a
      // failure and not as a hang.
      Result<FetchedDocument> reply = Fail("404 Not Found");
      {
        const std::scoped_lock lock(mutex_);
        fetched_.push_back({url, bearer});
        if (auto found = replies_.find(url); found != replies_.end()) {
          // An address with no Cache-Control set gets an empty one, as operator[] adds the entry.
          // An error reply carries no header at all.
          reply = found->second ? Result<FetchedDocument>(FetchedDocument{
                                      .body = *found->second, .cache_control = cache_control_[url]})
                                : std::unexpected(found->second.error());
        }
        if (holding_) {
          // The reply is copied into the callback now, so the held answer is the one that was
          // valid when the fetch was made.
          held_.push_back([done = std::move(done), reply] { done(reply); });
          return;
        }
      }
      // Runs on the caller's thread after the lock is gone. Discovery's callback can fetch the
      // keys from here, which would deadlock if the mutex were still held.
      done(std::move(reply));
    };
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Result<std::string>, std::less<>> replies_;
  std::map<std::string, std::string, std::less<>> cache_control_;
  std::vector<Fetched> fetched_;
  std::vector<std::function<void()>> held_;
  std::vector<std::thread> threads_;
  bool holding_ = false;
  bool other_threads_ = false;
};

// Gives each test its own log, provider and clock, with a provider that works from the start. A
// test then only scripts what it wants to go wrong.
class IdentityCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetProcessLoggerOutput(&log_, logging::Layout::kEarly);
    provider_.Set(kDiscoveryUrl, std::string(kDiscovery));
    provider_.Set(kJwksUrl, std::string("k1"));
    provider_.Set(kUserinfoUrl, std::string(R"({"sub":"s1","email":"alice@example.com"})"));
  }
  // The process logger outlives the fixture, so it must let go of log_ before that member is
  // destroyed.
  void TearDown() override { logging::SetProcessLoggerOutput(nullptr, logging::Layout::kEarly); }

  // Each call gives a verifier with nothing fetched yet, while the provider and the clock are
  // shared. Tests that use several verifiers therefore see discovery and key fetches again for
  // each one.
  std::shared_ptr<IdentityVerifier> MakeVerifier(std::string claim = "preferred_username",
                                                 UserMatch match = UserMatch::kExact,
                                                 std::string groups_claim = {}) {
    return std::make_shared<IdentityVerifier>(
        IdentitySettings{.issuer = std::string(kIssuer),
                         .scope = "openid read write",
                         .user_claim = std::move(claim),
                         .user_match = match,
                         .sign_in = {.groups_claim = std::move(groups_claim)}},
        provider_.AsFetch(),
        TokenChecks{.parse_keys = [](std::string_view jwks) -> Result<KeySet> {
                      // The text "broken" plays a key set that was fetched but cannot be parsed,
                      // which is a different failure from a fetch that fails.
                      if (jwks == "broken") return Fail("no keys array");
                      return FakeKeySet(std::string(jwks));
                    },
                    .verify = FakeVerify},
        clock_);
  }

  // Runs one check; nullopt while it has not completed.
  std::optional<IdentityOutcome> Check(IdentityVerifier& verifier, std::string_view answer,
                                       std::string requested_user = {}) {
    std::optional<IdentityOutcome> outcome;
    verifier.Check(answer, {.client_id = "app", .nonce = "n1", .requested_user = requested_user},
                   [&outcome](IdentityOutcome result) { outcome = std::move(result); });
    return outcome;
  }

  // The texts go into the JSON unescaped, so they must not contain quotes or backslashes. An empty
  // access token stands for an answer without a usable one, and then userinfo is not asked.
  static std::string Answer(std::string_view id_token, std::string_view access_token = "at") {
    return R"({"id_token":")" + std::string(id_token) + R"(","access_token":")" +
           std::string(access_token) + R"("})";
  }

  support::CapturedLog log_;
  FakeProvider provider_;
  // Moves only when a test says; the wall clock moves with it, which no fake check reads.
  std::shared_ptr<support::FakeClock> clock_ = std::make_shared<support::FakeClock>();
};

std::string Describe(const std::optional<IdentityOutcome>& outcome) {
  if (!outcome) return "not completed";
  if (*outcome) return "user " + (*outcome)->user + ", sub " + (*outcome)->subject;
  return "refused: " + outcome->error().reason;
}

// Covers one check per row, from the token answer to the user match. The claim is taken from the
// token if it is there and otherwise from userinfo, which knows only sub and email: email is found
// there, phone_number is not.
TEST_F(IdentityCheckTest, OutcomesOfOneCheck) {
  using Kind = IdentityRefusal::Kind;
  struct Case {
    std::string name;
    std::string answer;
    std::string requested_user;
    std::string claim = "preferred_username";
    UserMatch match = UserMatch::kExact;
    // Accepted: the user; refused: the reason.
    std::optional<Kind> refusal;
    std::string expected;
  };
  const std::string kAlice = "k1;sub=s1;nonce=n1;preferred_username=Alice";
  const Case cases[] = {
      {"no user asked", Answer(kAlice), "", "preferred_username", UserMatch::kExact, {}, "Alice"},
      {"same user", Answer(kAlice), "Alice", "preferred_username", UserMatch::kExact, {}, "Alice"},
      {"other case, exact", Answer(kAlice), "alice", "preferred_username", UserMatch::kExact,
       Kind::kDifferentUser, "signed in as a different user"},
      // The claim is reported as the provider sent it, not folded.
      {"other case, casefold",
       Answer(kAlice),
       "ALICE",
       "preferred_username",
       UserMatch::kCasefold,
       {},
       "Alice"},
      {"different user", Answer(kAlice), "bob", "preferred_username", UserMatch::kCasefold,
       Kind::kDifferentUser, "signed in as a different user"},
      {"sub as claim", Answer(kAlice), "s1", "sub", UserMatch::kExact, {}, "s1"},
      {"claim from userinfo",
       Answer(kAlice),
       "alice@example.com",
       "email",
       UserMatch::kExact,
       {},
       "alice@example.com"},
      {"claim nowhere", Answer(kAlice), "", "phone_number", UserMatch::kExact, Kind::kUnverified,
       "the identity claim phone_number is missing: add phone to OIDC_EXTRA_SCOPES, or choose "
       "another OIDC_USER_CLAIM"},
      {"claim missing, no access token", Answer(kAlice, ""), "", "email", UserMatch::kExact,
       Kind::kUnverified,
       "the identity claim email is missing: add email to OIDC_EXTRA_SCOPES, or choose another "
       "OIDC_USER_CLAIM"},
      {"wrong nonce", Answer("k1;sub=s1;nonce=n2;preferred_username=Alice"), "",
       "preferred_username", UserMatch::kExact, Kind::kUnverified, "the nonce differs"},
      {"not json", "id_token=k1", "", "preferred_username", UserMatch::kExact, Kind::kUnverified,
       "no valid ID token in the token answer"},
      {"no id_token", R"({"access_token":"at"})", "", "preferred_username", UserMatch::kExact,
       Kind::kUnverified, "no valid ID token in the token answer"},
  };
  for (const Case& c : cases) {
    // A new verifier per row keeps one row's cached keys out of the next.
    auto verifier = MakeVerifier(c.claim, c.match);
    const auto outcome = Check(*verifier, c.answer, c.requested_user);
    ASSERT_TRUE(outcome) << c.name;
    if (c.refusal) {
      ASSERT_FALSE(*outcome) << c.name << ": " << Describe(outcome);
      EXPECT_EQ(outcome->error().kind, *c.refusal) << c.name;
      EXPECT_EQ(outcome->error().reason, c.expected) << c.name;
    } else {
      ASSERT_TRUE(*outcome) << c.name << ": " << Describe(outcome);
      EXPECT_EQ((*outcome)->user, c.expected) << c.name;
      EXPECT_EQ((*outcome)->subject, "s1") << c.name;
    }
  }
}

// The name "roles.list" is a path into nested objects, so it reads ["r1","r2"] from
// {"roles":{"list":[...]}}. Groups found nowhere still let the sign-in pass with a default
// GroupsClaim, while nullopt means that no groups claim was configured.
TEST_F(IdentityCheckTest, GroupsComeFromTheTokenElseFromUserinfoInOneFetch) {
  provider_.Set(kUserinfoUrl, std::string(R"({"sub":"s1","email":"alice@example.com",)"
                                          R"("roles":{"list":["r1","r2"]}})"));
  using Found = GroupsClaim::Found;
  const std::string kAlice = "k1;sub=s1;nonce=n1;preferred_username=Alice;acr=mfa;auth_time=99";
  const struct {
    std::string name;
    std::string answer;
    std::string claim;
    std::string groups_claim;
    std::string user;
    std::optional<GroupsClaim> groups;
    std::size_t userinfo_fetches;
  } cases[] = {
      {"in the token", Answer(kAlice + ";groups=a,b"), "preferred_username", "groups", "Alice",
       GroupsClaim{.found = Found::kListed, .names = {"a", "b"}}, 0},
      {"from userinfo", Answer(kAlice), "preferred_username", "roles.list", "Alice",
       GroupsClaim{.found = Found::kListed, .names = {"r1", "r2"}}, 1},
      {"user and groups from userinfo", Answer(kAlice), "email", "roles.list", "alice@example.com",
       GroupsClaim{.found = Found::kListed, .names = {"r1", "r2"}}, 1},
      {"nowhere", Answer(kAlice), "preferred_username", "teams", "Alice", GroupsClaim{}, 1},
      {"no access token", Answer(kAlice, ""), "preferred_username", "roles.list", "Alice",
       GroupsClaim{}, 0},
      {"not read", Answer(kAlice), "preferred_username", "", "Alice", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // The provider keeps its record across the rows, so the fetches of one row are the difference
    // to this count. The row that needs both email and roles.list must show 1, not 2.
    const std::size_t before = provider_.CountOf(kUserinfoUrl);
    auto verifier = MakeVerifier(c.claim, UserMatch::kExact, c.groups_claim);
    const auto outcome = Check(*verifier, c.answer);
    ASSERT_TRUE(outcome && *outcome) << c.name << ": " << Describe(outcome);
    EXPECT_EQ((*outcome)->user, c.user) << c.name;
    EXPECT_EQ((*outcome)->groups, c.groups) << c.name;
    EXPECT_EQ((*outcome)->acr, "mfa") << c.name;
    EXPECT_EQ((*outcome)->auth_time, std::chrono::system_clock::time_point(99s)) << c.name;
    EXPECT_EQ(provider_.CountOf(kUserinfoUrl) - before, c.userinfo_fetches) << c.name;
  }
  // Groups that cannot be read from the userinfo answer refuse the sign-in.
  provider_.Set(kUserinfoUrl, std::string(R"({"sub":"s2","roles":{"list":["r1"]}})"));
  const auto outcome =
      Check(*MakeVerifier("preferred_username", UserMatch::kExact, "roles.list"), Answer(kAlice));
  ASSERT_TRUE(outcome && !*outcome) << Describe(outcome);
  EXPECT_EQ(outcome->error().reason, "the user information could not be read");
}

TEST(MissingClaimReasonTest, NamesTheClaimAndTheSettingThatFixesIt) {
  // The reason depends on two things: which scope carries the claim, and whether that scope was
  // asked for. A scope already asked for cannot be the remedy, so the text then points to the
  // provider; a claim with no known scope gets general advice.
  const struct {
    std::string claim;
    std::string scope;
    std::string reason;
  } cases[] = {
      {"preferred_username", "openid read write email",
       "the identity claim preferred_username is missing: add profile to OIDC_EXTRA_SCOPES, or "
       "choose another OIDC_USER_CLAIM"},
      {"preferred_username", "openid read write profile",
       "the identity claim preferred_username is missing although its scope profile was asked "
       "for: let the provider release it to this client, or choose another OIDC_USER_CLAIM"},
      {"email", "openid read write profile email",
       "the identity claim email is missing although its scope email was asked for: let the "
       "provider release it to this client, or choose another OIDC_USER_CLAIM"},
      // A scope token that only contains the claim's scope is another scope.
      {"name", "openid read write profiles",
       "the identity claim name is missing: add profile to OIDC_EXTRA_SCOPES, or choose another "
       "OIDC_USER_CLAIM"},
      {"employee_id", "openid read write",
       "the identity claim employee_id is missing: add the scope that carries it to "
       "OIDC_EXTRA_SCOPES, or choose another OIDC_USER_CLAIM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MissingClaimReason({.issuer = std::string(kIssuer),
                                  .scope = c.scope,
                                  .user_claim = c.claim,
                                  .user_match = UserMatch::kExact}),
              c.reason)
        << c.claim << " with " << c.scope;
  }
}

TEST_F(IdentityCheckTest, DocumentsAreFetchedOnceAndTheBearerGoesOnlyToUserinfo) {
  auto verifier = MakeVerifier("email");
  for (int i = 0; i < 3; ++i) {
    const auto outcome = Check(*verifier, Answer("k1;sub=s1;nonce=n1", "access-1"));
    ASSERT_TRUE(outcome && *outcome) << Describe(outcome);
  }
  const auto fetched = provider_.fetched();
  // One discovery, one key fetch and three userinfo fetches, 1 + 1 + 3. Discovery and keys are
  // kept between checks, but the user information is asked for each time.
  ASSERT_EQ(fetched.size(), 5u);
  EXPECT_EQ(fetched[0].url, kDiscoveryUrl);
  EXPECT_EQ(fetched[0].bearer, "");
  EXPECT_EQ(fetched[1].url, kJwksUrl);
  EXPECT_EQ(fetched[1].bearer, "");
  for (std::size_t i = 2; i < fetched.size(); ++i) {
    EXPECT_EQ(fetched[i].url, kUserinfoUrl);
    EXPECT_EQ(fetched[i].bearer, "access-1");
  }
}

TEST_F(IdentityCheckTest, AnUnknownKeyFetchesTheKeysAgainAtMostOnceAMinute) {
  auto verifier = MakeVerifier();
  ASSERT_TRUE(*Check(*verifier, Answer("k1;sub=s1;nonce=n1;preferred_username=a")));
  EXPECT_EQ(provider_.CountOf(kJwksUrl), 1u);

  // The provider rotated its keys: one refetch finds the new one.
  provider_.Set(kJwksUrl, std::string("k1 k2"));
  // The clock has not moved since the first key fetch, and still the keys are fetched again. The
  // first fetch does not count against the minute; only a refetch for an unknown key does.
  auto rotated = Check(*verifier, Answer("k2;sub=s1;nonce=n1;preferred_username=a"));
  ASSERT_TRUE(rotated && *rotated) << Describe(rotated);
  EXPECT_EQ(provider_.CountOf(kJwksUrl), 2u);

  // A key the provider does not have either: within the minute, no further fetch.
  for (int i = 0; i < 2; ++i) {
    auto unknown = Check(*verifier, Answer("k3;sub=s1;nonce=n1;preferred_username=a"));
    ASSERT_TRUE(unknown && !*unknown) << Describe(unknown);
    EXPECT_EQ(unknown->error().reason, "no key fits the token");
  }
  EXPECT_EQ(provider_.CountOf(kJwksUrl), 2u);

  // Past the minute but far below the default lifetime of 600 s, so the third fetch comes from the
  // unknown key and not from an expired set.
  clock_->Advance(61s);
  provider_.Set(kJwksUrl, std::string("k1 k2 k3"));
  auto later = Check(*verifier, Answer("k3;sub=s1;nonce=n1;preferred_username=a"));
  ASSERT_TRUE(later && *later) << Describe(later);
  EXPECT_EQ(provider_.CountOf(kJwksUrl), 3u);
  EXPECT_EQ(provider_.CountOf(kDiscoveryUrl), 1u);
}

TEST_F(IdentityCheckTest, FailedDiscoveryIsTriedAgainAtMostOnceAMinute) {
  // The issuer here ends in "/" and the configured one does not. The two are compared exactly, so
  // discovery fails and the key address in this document is never used.
  provider_.Set(kDiscoveryUrl,
                std::string(R"({"issuer":"https://id.example.com/","jwks_uri":"https://k"})"));
  auto verifier = MakeVerifier();
  const std::string answer = Answer("k1;sub=s1;nonce=n1;preferred_username=a");
  // Every refusal names the final "/", the first fetch's and those within the minute after it.
  const std::string kSlash =
      "OIDC_ISSUER=https://id.example.com differs from the provider's issuer "
      "https://id.example.com/ only by a final slash";
  // The checks run at 0, 20 and 40 s, all within a minute of the first fetch. The second and third
  // must repeat the stored reason without fetching, and the loop leaves the clock at 60 s.
  for (int i = 0; i < 3; ++i) {
    auto refused = Check(*verifier, answer);
    ASSERT_TRUE(refused && !*refused) << Describe(refused);
    EXPECT_EQ(refused->error().reason, "provider discovery failed: " + kSlash);
    clock_->Advance(20s);
  }
  EXPECT_EQ(provider_.CountOf(kDiscoveryUrl), 1u);
  EXPECT_EQ(provider_.CountOf(kJwksUrl), 0u);
  // One line, after the time stamp.
  const std::string line = "Identity verification cannot start, discovery failed: " + kSlash +
                           " (" + std::string(kDiscoveryUrl) + ")\n";
  EXPECT_TRUE(log_.Text().ends_with(line)) << log_.Text();
  // Three refusals but a single log line: the failure is logged for the fetch, not for each check
  // that it refuses.
  EXPECT_EQ(log_.Lines().size(), 1u) << log_.Text();

  provider_.Set(kDiscoveryUrl, std::string(kDiscovery));
  clock_->Advance(1s);
  auto accepted = Check(*verifier, answer);
  ASSERT_TRUE(accepted && *accepted) << Describe(accepted);
  EXPECT_EQ(provider_.CountOf(kDiscoveryUrl), 2u);
}

TEST_F(IdentityCheckTest, AFailedDiscoveryFetchKeepsItsDetailsInTheLog) {
  provider_.Set(kDiscoveryUrl, Fail("connection refused"));
  auto verifier = MakeVerifier();
  auto refused = Check(*verifier, Answer("k1;sub=s1;nonce=n1;preferred_username=a"));
  ASSERT_TRUE(refused && !*refused) << Describe(refused);
  // The person signing in gets the general reason only; the transport error goes to the log.
  EXPECT_EQ(refused->error().reason, "provider discovery failed");
  EXPECT_NE(log_.Text().find("discovery failed: connection refused"), std::string::npos)
      << log_.Text();
}

TEST_F(IdentityCheckTest, UnreadableKeysAreTriedAgainAtMostOnceAMinute) {
  provider_.Set(kJwksUrl, std::string("broken"));
  auto verifier = MakeVerifier();
  const std::string answer = Answer("k1;sub=s1;nonce=n1;preferred_username=a");
  for (int i = 0; i < 2; ++i) {
    auto refused = Check(*verifier, answer);
    ASSERT_TRUE(refused && !*refused) << Describe(refused);
    EXPECT_EQ(refused->error().reason, "provider keys unavailable");
  }
  EXPECT_EQ(provider_.CountOf(kJwksUrl), 1u);
  EXPECT_NE(log_.Text().find("The provider's signing keys could not be read: no keys array"),
            std::string::npos)
      << log_.Text();

  provider_.Set(kJwksUrl, std::string("k1"));
  // Exactly 60 s after the failed try is enough for the next one. Discovery had succeeded and is
  // kept, so only the keys are fetched again.
  clock_->Advance(60s);
  auto accepted = Check(*verifier, answer);
  ASSERT_TRUE(accepted && *accepted) << Describe(accepted);
  EXPECT_EQ(provider_.CountOf(kDiscoveryUrl), 1u);
}

// The result lies between 60 s and 86400 s, with 600 s when no usable max-age is given. So 5 is
// raised to 60, 86401 and a number too long for an integer drop to 86400, and "-5" counts as
// unreadable. no-store and no-cache give the minimum even beside max-age=3600, and the first of
// two max-age values wins.
TEST(KeySetLifetimeTest, TakesMaxAgeWithinItsBounds) {
  const struct {
    std::string_view cache_control;
    std::chrono::seconds lifetime;
  } cases[] = {
      {"", 600s},
      {"max-age=300", 300s},
      {"public, max-age=120", 120s},
      {"MAX-AGE = \"90\"", 90s},
      {"max-age=5", 60s},
      {"max-age=0", 60s},
      {"max-age=86401", 86400s},
      {"max-age=99999999999999999999999999", 86400s},
      {"no-store", 60s},
      {"max-age=3600, no-cache", 60s},
      {"max-age=abc", 600s},
      {"max-age=-5", 600s},
      {"s-maxage=100", 600s},
      {"max-age=200, max-age=400", 200s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeySetLifetime(c.cache_control), c.lifetime) << c.cache_control;
  }
}

// A key dropped from the provider's set stops verifying once the set's lifetime has run out.
TEST_F(IdentityCheckTest, TheKeySetIsFetchedAgainWhenItsLifetimeRunsOut) {
  provider_.SetCacheControl(kJwksUrl, "max-age=120");
  auto verifier = MakeVerifier();
  const std::string signed_by_k1 = Answer("k1;sub=s1;nonce=n1;preferred_username=a");
  auto accepted = Check(*verifier, signed_by_k1);
  ASSERT_TRUE(accepted && *accepted) << Describe(accepted);
  provider_.Set(kJwksUrl, std::string("k2"));  // k1 leaked: the provider drops it
  // One second before the end of the 120 s the cached set still serves, so k1 passes although the
  // provider has already dropped it.
  clock_->Advance(119s);
  accepted = Check(*verifier, signed_by_k1);
  ASSERT_TRUE(accepted && *accepted) << Describe(accepted);
  EXPECT_EQ(provider_.CountOf(kJwksUrl), 1u);
  // At exactly 120 s the set counts as run out. The new set holds only k2, so the same token is
  // now refused.
  clock_->Advance(1s);
  auto refused = Check(*verifier, signed_by_k1);
  ASSERT_TRUE(refused && !*refused) << Describe(refused);
  EXPECT_EQ(refused->error().reason, "no key fits the token");
  auto by_k2 = Check(*verifier, Answer("k2;sub=s1;nonce=n1;preferred_username=a"));
  ASSERT_TRUE(by_k2 && *by_k2) << Describe(by_k2);
  EXPECT_EQ(provider_.CountOf(kDiscoveryUrl), 1u);
}

// When fetching the set again fails, the old set serves for one more lifetime at most, the fetch
// is tried again at most once a minute, and the streak of failures leaves one line.
TEST_F(IdentityCheckTest, AFailedFetchAgainKeepsTheOldSetForOneMoreLifetime) {
  provider_.SetCacheControl(kJwksUrl, "max-age=300");
  auto verifier = MakeVerifier();
  const std::string answer = Answer("k1;sub=s1;nonce=n1;preferred_username=a");
  auto first = Check(*verifier, answer);
  ASSERT_TRUE(first && *first) << Describe(first);
  provider_.Set(kJwksUrl, Fail("503 Service Unavailable"));
  const struct {
    std::chrono::seconds step;  // from the step before
    bool accepted;
    std::size_t fetches;  // of the key set, in all
  } steps[] = {
      {300s, true, 2},  // run out: fetched again, failed, the old set serves
      {30s, true, 2},   // within a minute of the failure: no fetch
      {30s, true, 3},   // a minute on: tried again
      {239s, true, 4},  // 599 s after the fetch: still within the second lifetime
      {1s, false, 4},   // 600 s: the old set is no longer used
      {60s, false, 5},
  };
  // The steps add up to 300, 330, 360, 599, 600 and 660 s after the first fetch. The try at 599 s
  // is why none follows at 600 s, where the old set ends at 2 x 300 s; the next comes at 660 s, 61
  // s after the last.
  for (const auto& step : steps) {
    clock_->Advance(step.step);
    // Enough checks to show that none between two tries fetches.
    for (int i = 0; i < 3; ++i) {
      auto outcome = Check(*verifier, answer);
      ASSERT_TRUE(outcome) << step.step.count();
      EXPECT_EQ(outcome->has_value(), step.accepted)
          << "at +" << step.step.count() << " s: " << Describe(outcome);
    }
    EXPECT_EQ(provider_.CountOf(kJwksUrl), step.fetches) << "at +" << step.step.count() << " s";
  }
  const std::string text = log_.Text();
  // Four fetches have failed by now, the second to the fifth, yet the message appears once.
  EXPECT_EQ(support::CountOf(text, "could not be fetched again"), 1) << text;
  EXPECT_NE(text.find("The provider's signing keys could not be fetched again: 503 Service "
                      "Unavailable; the keys fetched before stay in use for at most 300 s"),
            std::string::npos)
      << text;

  provider_.Set(kJwksUrl, std::string("k1"));
  // A minute after the last failed try the fetch succeeds, and checks pass again without a new
  // verifier.
  clock_->Advance(60s);
  auto back = Check(*verifier, answer);
  ASSERT_TRUE(back && *back) << Describe(back);
}

TEST_F(IdentityCheckTest, ChecksArrivingDuringAFetchWaitForIt) {
  auto verifier = MakeVerifier();
  provider_.Hold();
  // Sized in advance so that the references held by the callbacks stay valid; growing the vector
  // would move the outcomes.
  std::vector<std::optional<IdentityOutcome>> outcomes(3);
  for (auto& outcome : outcomes) {
    verifier->Check(Answer("k1;sub=s1;nonce=n1;preferred_username=a"),
                    {.client_id = "app", .nonce = "n1", .requested_user = {}},
                    [&outcome](IdentityOutcome result) { outcome = std::move(result); });
  }
  // All three checks are waiting at this point, the first on its own discovery fetch and the
  // others on the same one.
  for (const auto& outcome : outcomes) EXPECT_FALSE(outcome);
  provider_.ReleaseAll();  // the discovery, after which the key fetch goes through
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome && *outcome) << Describe(outcome);
  }
  EXPECT_EQ(provider_.CountOf(kDiscoveryUrl), 1u);
  EXPECT_EQ(provider_.CountOf(kJwksUrl), 1u);
}

TEST_F(IdentityCheckTest, ChecksFromManyThreadsShareOneDiscoveryAndOneRefetch) {
  provider_.ReplyFromOtherThreads();
  provider_.Set(kJwksUrl, std::string("k1 k2"));
  auto verifier = MakeVerifier();
  constexpr int kThreads = 4;
  constexpr int kChecksEach = 25;
  std::atomic<int> accepted{0};
  {
    // Leaving this block joins the callers, since std::jthread joins in its destructor. Every
    // check has been started before the counts below are read.
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kChecksEach; ++i) {
          // Every other caller names the key the first fetch already has, or an absent one.
          const std::string kid = (t + i) % 2 == 0 ? "k2" : "k9";
          verifier->Check(Answer(kid + ";sub=s1;nonce=n1;preferred_username=a"),
                          {.client_id = "app", .nonce = "n1", .requested_user = {}},
                          [&accepted](IdentityOutcome outcome) {
                            if (outcome) accepted.fetch_add(1);
                          });
        }
      });
    }
  }
  // Replies may start further fetches (the keys after discovery, a refetch): join until quiet.
  for (std::size_t before = 0; before != provider_.fetched().size();) {
    before = provider_.fetched().size();
    provider_.JoinReplies();
  }
  provider_.JoinReplies();
  // Half of the 100 checks name k2: threads 0 and 2 do so 13 times each, threads 1 and 3 12 times
  // each, which makes 50. This needs an even number of threads, because 25 is odd.
  EXPECT_EQ(accepted.load(), kThreads * kChecksEach / 2);
  EXPECT_EQ(provider_.CountOf(kDiscoveryUrl), 1u);
  // The clock stands still, so the absent k9 can cause one refetch at most, however many checks
  // name it. With the first fetch that makes 2.
  EXPECT_LE(provider_.CountOf(kJwksUrl), 2u);
}

}  // namespace
}  // namespace quenlith::identity
