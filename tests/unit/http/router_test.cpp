#include "http/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace quenlith::http {
namespace {

class RouterTest : public testing::Test {
 protected:
  RouterTest() {
    for (const char* path : {"/alive", "/oidc", "/requestOIDC", "/callback", "/checkStatus"}) {
      router_.Get(path, [path = std::string(path), this](RequestContext&) { last_ = path; });
    }
  }

  Router router_;
  std::string last_;
};

TEST_F(RouterTest, FindsGetRoutesByExactPath) {
  const struct {
    const char* method;
    const char* path;
    bool found;
  } cases[] = {
      {"GET", "/alive", true},   {"GET", "/requestOIDC", true},  {"GET", "/checkStatus", true},
      {"POST", "/alive", false}, {"HEAD", "/alive", false},      {"get", "/alive", false},
      {"GET", "/Alive", false},  {"GET", "/requestoidc", false}, {"GET", "/", false},
      {"GET", "/alive/", false}, {"GET", "//alive", false},      {"GET", "/alive?x=1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router_.Find(c.method, c.path) != nullptr, c.found) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, FoundHandlerIsTheRoutesOwn) {
  const Handler* handler = router_.Find("GET", "/callback");
  ASSERT_NE(handler, nullptr);
  RequestContext context(Request{});
  (*handler)(context);
  EXPECT_EQ(last_, "/callback");
}

TEST_F(RouterTest, LaterRegistrationReplaces) {
  router_.Get("/alive", [this](RequestContext&) { last_ = "replaced"; });
  RequestContext context(Request{});
  (*router_.Find("GET", "/alive"))(context);
  EXPECT_EQ(last_, "replaced");
}

TEST_F(RouterTest, TrailingSlashTarget) {
  const struct {
    const char* method;
    const char* path;
    const char* query;
    const char* prefix;  // null: no X-Forwarded-Prefix field
    std::optional<std::string> want;
  } cases[] = {
      {"GET", "/alive/", "", nullptr, "/alive"},
      {"GET", "/oidc/", "uuid=abc", nullptr, "/oidc?uuid=abc"},
      {"GET", "/checkStatus/", "uuid=a&b=%2F", nullptr, "/checkStatus?uuid=a&b=%2F"},
      {"GET", "/alive/", "", "", "/alive"},
      {"GET", "/alive/", "", "/api", "/api/alive"},
      {"GET", "/alive/", "", "/api/", "/api/alive"},
      {"GET", "/alive/", "", "//a//b/../c/.", "/a/c/alive"},
      {"GET", "/alive/", "", "/a.b_c d/e%2f", "/abcd/e2f/alive"},
      {"GET", "/alive/", "", ".", "/alive"},
      {"GET", "/alive/", "", "/", "/alive"},
      {"GET", "/alive/", "", "api", "/api/alive"},
      {"GET", "/alive/", "", "\xc3\xa9", "/alive"},
      {"GET", "/alive/", "", "//evil.example", "/evilexample/alive"},
      {"GET", "/alive/", "q", "/p", "/p/alive?q"},
      // Not a trailing-slash request.
      {"GET", "/alive", "", nullptr, std::nullopt},
      {"GET", "/", "", nullptr, std::nullopt},
      {"GET", "/Alive/", "", nullptr, std::nullopt},
      {"GET", "/alive//", "", nullptr, std::nullopt},
      {"GET", "/nowhere/", "", nullptr, std::nullopt},
      {"POST", "/alive/", "", nullptr, std::nullopt},
      {"HEAD", "/alive/", "", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.path = c.path;
    request.raw_query = c.query;
    if (c.prefix != nullptr) {
      request.headers.push_back({"X-Forwarded-Prefix", c.prefix});
    }
    EXPECT_EQ(router_.TrailingSlashTarget(request), c.want)
        << c.method << " " << c.path << " ?" << c.query
        << " prefix: " << (c.prefix != nullptr ? c.prefix : "(none)");
  }
}

TEST_F(RouterTest, TrailingSlashRedirectAnswer) {
  Request request;
  request.method = "GET";
  request.path = "/alive/";
  const std::optional<std::string> target = router_.TrailingSlashTarget(request);
  ASSERT_TRUE(target.has_value());
  RequestContext context(request);
  context.Redirect(301, *target);
  EXPECT_EQ(context.response().status, 301);
  EXPECT_EQ(context.response().location, "/alive");
  EXPECT_EQ(context.response().body, "<a href=\"/alive\">Moved Permanently</a>.\n\n");
}

}  // namespace
}  // namespace quenlith::http
