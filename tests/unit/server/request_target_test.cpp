#include "server/request_target.h"

#include <gtest/gtest.h>

#include "server/listen_address.h"

namespace quenlith::server {
namespace {

TEST(ParseRequestTargetTest, SplitsAndDecodes) {
  const struct {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/alive", "/alive", ""},
      {"/checkStatus?uuid=a%20b&x", "/checkStatus", "uuid=a%20b&x"},
      {"/%61live", "/alive", ""},
      {"/a%22b%0A", "/a\"b\n", ""},
      {"/a+b", "/a+b", ""},
      {"/?", "/", ""},
      {"/x?a?b", "/x", "a?b"},
      {"http://example.com/oidc?uuid=1", "/oidc", "uuid=1"},
      {"HTTP://example.com", "/", ""},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseRequestTarget(c.target);
    ASSERT_TRUE(parsed) << c.target;
    EXPECT_EQ(parsed->path, c.path) << c.target;
    EXPECT_EQ(parsed->raw_query, c.query) << c.target;
  }
}

TEST(ParseRequestTargetTest, RefusesWhatIsNoTarget) {
  for (const char* target : {"", "alive", "/a%zz", "/a%4", "/%", "ftp://h/x"}) {
    EXPECT_FALSE(ParseRequestTarget(target)) << target;
  }
}

TEST(ParseListenPortTest, PortsAndFailures) {
  EXPECT_EQ(ParseListenPort(":8099").value(), 8099);
  EXPECT_EQ(ParseListenPort(":").value(), 0);
  EXPECT_EQ(ParseListenPort(":65535").value(), 65535);
  const struct {
    const char* address;
    const char* error;
  } failures[] = {
      {":65536", "listen tcp :65536: address 65536: invalid port"},
      {":abc", "listen tcp :abc: lookup tcp/abc: unknown port"},
      {":-1", "listen tcp :-1: lookup tcp/-1: unknown port"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
  };
  for (const auto& f : failures) {
    auto port = ParseListenPort(f.address);
    ASSERT_FALSE(port) << f.address;
    EXPECT_EQ(port.error().message, f.error) << f.address;
  }
}

}  // namespace
}  // namespace quenlith::server
