#include "http/request_context.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quenlith::http {
namespace {

Request MakeRequest(std::string method, std::string path, std::string raw_query = "") {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.raw_query = std::move(raw_query);
  request.target = request.path + (request.raw_query.empty() ? "" : "?" + request.raw_query);
  return request;
}

TEST(RequestTest, HeaderIgnoresLetterCaseAndTakesTheFirst) {
  Request request = MakeRequest("GET", "/");
  request.headers = {{"X-Real-IP", "192.0.2.1"}, {"x-real-ip", "192.0.2.2"}};
  EXPECT_EQ(request.Header("x-REAL-ip"), "192.0.2.1");
  EXPECT_EQ(request.Header("X-Forwarded-For"), "");
}

TEST(RequestContextTest, QueryReadsFirstValueOrEmpty) {
  RequestContext context(MakeRequest("GET", "/checkStatus", "uuid=a&uuid=b&flag&x=%zz"));
  EXPECT_EQ(context.Query("uuid"), "a");
  EXPECT_EQ(context.Query("flag"), "");
  EXPECT_EQ(context.Query("x"), "");
  EXPECT_EQ(context.Query("missing"), "");
}

TEST(RequestContextTest, DefaultsToAnEmptyAnswer) {
  RequestContext context(MakeRequest("GET", "/alive"));
  EXPECT_EQ(context.response().status, 200);
  EXPECT_EQ(context.response().content_type, "");
  EXPECT_EQ(context.response().body, "");
  context.SetStatus(204);
  EXPECT_EQ(context.response().status, 204);
  EXPECT_EQ(context.response().body, "");
}

TEST(RequestContextTest, JsonAndErrorAnswers) {
  RequestContext context(MakeRequest("GET", "/checkStatus"));
  context.Json(200, {{"authenticated", false}});
  EXPECT_EQ(context.response().status, 200);
  EXPECT_EQ(context.response().content_type, "application/json; charset=utf-8");
  EXPECT_EQ(context.response().body, R"({"authenticated":false})");

  context.ErrorAnswer(404, "Record missing");
  EXPECT_EQ(context.response().status, 404);
  EXPECT_EQ(context.response().content_type, "application/json; charset=utf-8");
  EXPECT_EQ(context.response().body, R"({"error":"Record missing"})");
  EXPECT_TRUE(context.response().send_body);
}

TEST(RequestContextTest, DataAnswerKeepsBytes) {
  RequestContext context(MakeRequest("GET", "/callback"));
  context.Data(200, "text/html; charset=utf-8", std::string("<p>\0</p>", 8));
  EXPECT_EQ(context.response().content_type, "text/html; charset=utf-8");
  EXPECT_EQ(context.response().body, std::string("<p>\0</p>", 8));
}

TEST(RequestContextTest, NotFoundAnswer) {
  const struct {
    const char* method;
    bool send_body;
  } cases[] = {{"GET", true}, {"POST", true}, {"HEAD", false}};
  for (const auto& c : cases) {
    RequestContext context(MakeRequest(c.method, "/nowhere"));
    context.NotFound();
    EXPECT_EQ(context.response().status, 404) << c.method;
    EXPECT_EQ(context.response().content_type, "text/plain") << c.method;
    EXPECT_EQ(context.response().body, "404 page not found") << c.method;
    EXPECT_EQ(context.response().send_body, c.send_body) << c.method;
  }
}

TEST(RequestContextTest, RedirectForGet) {
  const struct {
    std::string path;
    int status;
    std::string target;
    std::string location;
    std::string body;
  } cases[] = {
      {"/alive/", 301, "/alive", "/alive", "<a href=\"/alive\">Moved Permanently</a>.\n\n"},
      {"/oidc/", 301, "/oidc?uuid=abc", "/oidc?uuid=abc",
       "<a href=\"/oidc?uuid=abc\">Moved Permanently</a>.\n\n"},
      {"/oidc", 302, "https://idp.example/auth?a=1&b=2", "https://idp.example/auth?a=1&b=2",
       "<a href=\"https://idp.example/auth?a=1&amp;b=2\">Found</a>.\n\n"},
      {"/oidc", 302, "https://idp.example/\xc3\xa9", "https://idp.example/%c3%a9",
       "<a href=\"https://idp.example/\xc3\xa9\">Found</a>.\n\n"},
      {"/dir/page", 302, "../x/./y/", "/x/y/", "<a href=\"/x/y/\">Found</a>.\n\n"},
  };
  for (const auto& c : cases) {
    RequestContext context(MakeRequest("GET", c.path));
    context.Redirect(c.status, c.target);
    const Response& response = context.response();
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.location, c.location) << c.target;
    EXPECT_EQ(response.content_type, "text/html; charset=utf-8") << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
    EXPECT_TRUE(response.send_body) << c.target;
  }
}

TEST(RequestContextTest, RedirectForOtherMethods) {
  RequestContext head(MakeRequest("HEAD", "/oidc"));
  head.Redirect(302, "/x");
  EXPECT_EQ(head.response().location, "/x");
  EXPECT_EQ(head.response().content_type, "text/html; charset=utf-8");
  EXPECT_EQ(head.response().body, "");
  EXPECT_FALSE(head.response().send_body);

  RequestContext post(MakeRequest("POST", "/oidc"));
  post.Redirect(302, "/x");
  EXPECT_EQ(post.response().location, "/x");
  EXPECT_EQ(post.response().content_type, "");
  EXPECT_EQ(post.response().body, "");
}

TEST(RequestContextTest, DeferHandsBackACompletionThatResumes) {
  RequestContext context(MakeRequest("GET", "/callback"));
  int resumed = 0;
  context.SetResumer([&resumed] { ++resumed; });
  EXPECT_FALSE(context.deferred());
  {
    Completion completion = context.Defer();
    EXPECT_TRUE(context.deferred());
    completion();
    completion();  // only the first call counts
  }
  EXPECT_EQ(resumed, 1);
  { Completion dropped = context.Defer(); }
  EXPECT_EQ(resumed, 2);
}

}  // namespace
}  // namespace quenlith::http
