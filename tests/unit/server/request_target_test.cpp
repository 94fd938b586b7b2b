/*
 * Checks the parsing of request targets and port settings, and the wording of listen failures.
 * ParseRequestTarget yields a decoded path and an undecoded query, ParseListenPort turns a colon
 * and digits into a number or a full error text, and ListenFailure builds a message from a port
 * and an error code. The tests are tables of inputs and exact results, apart from one that checks
 * only the form of a system-supplied text.
 */
#include "server/request_target.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cctype>
#include <string>

#include "server/listen_address.h"

namespace quenlith::server {
namespace {

// Only the path is decoded, and a plus sign in it stays a plus. The first question mark splits, so
// /x?a?b gives the query a?b. An absolute target loses scheme and host, and with no path left it
// becomes "/".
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
  // An escape needs two hex digits after the percent sign, so a cut-off one fails the whole
  // target.
  for (const char* target : {"", "alive", "/a%zz", "/a%4", "/%", "ftp://h/x"}) {
    EXPECT_FALSE(ParseRequestTarget(target)) << target;
  }
}

TEST(ParseListenPortTest, PortsAndFailures) {
  EXPECT_EQ(ParseListenPort(":8099").value(), 8099);
  // A colon alone means port 0, which ListenFailure words as "a free port".
  EXPECT_EQ(ParseListenPort(":").value(), 0);
  EXPECT_EQ(ParseListenPort(":65535").value(), 65535);
  const struct {
    const char* address;
    const char* error;
  } failures[] = {
      {":65536", "cannot listen on \"65536\": port out of range"},
      {":99999999999", "cannot listen on \"99999999999\": port out of range"},
      {":abc", "cannot listen on \"abc\": not a port"},
      {":-1", "cannot listen on \"-1\": not a port"},
      {":80 ", "cannot listen on \"80 \": not a port"},
      {"::1:80", "cannot listen on \":1:80\": not a port"},
      {"8099", "cannot listen on \"8099\": the address must be \":\" and a port"},
      {"localhost:80", "cannot listen on \"localhost:80\": the address must be \":\" and a port"},
  };
  // The message quotes what follows the first colon, so ::1:80 shows as ":1:80"; without a leading
  // colon it quotes the whole address. Digits too many for an integer still read as out of range.
  for (const auto& f : failures) {
    auto port = ParseListenPort(f.address);
    ASSERT_FALSE(port) << f.address;
    EXPECT_EQ(port.error().message, f.error) << f.address;
  }
}

TEST(ListenFailureTest, UsualCausesReadTheSameOnEveryPlatform) {
  namespace asio_error = boost::asio::error;
  const struct {
    unsigned short port;
    boost::system::error_code error;
    const char* text;
  } cases[] = {
      {8099, asio_error::address_in_use, "cannot listen on port 8099: address already in use"},
      {80, asio_error::access_denied, "cannot listen on port 80: permission denied"},
      {0, asio_error::no_descriptors, "cannot listen on a free port: too many open files"},
      {8099, asio_error::address_family_not_supported,
       "cannot listen on port 8099: address family not supported"},
      {8099, asio_error::no_buffer_space, "cannot listen on port 8099: out of memory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListenFailure(c.port, c.error), c.text) << c.error.message();
  }
}

TEST(ListenFailureTest, OtherCausesGiveTheSystemTextInTheSameForm) {
  const boost::system::error_code error = boost::asio::error::network_down;
  const std::string text = ListenFailure(8099, error);
  // Fatal, because the substr below relies on the prefix being there.
  ASSERT_TRUE(text.starts_with("cannot listen on port 8099: ")) << text;
  const std::string reason = text.substr(std::string("cannot listen on port 8099: ").size());
  ASSERT_FALSE(reason.empty());
  // The cast matters: isupper is undefined for negative char values, which non-ASCII system text
  // can hold.
  EXPECT_FALSE(std::isupper(static_cast<unsigned char>(reason.front()))) << text;
  EXPECT_FALSE(reason.ends_with('.')) << text;
  EXPECT_EQ(reason.find('\n'), std::string::npos) << text;
}

}  // namespace
}  // namespace quenlith::server
