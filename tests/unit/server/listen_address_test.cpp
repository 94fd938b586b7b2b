/*
 * Checks how a listen address travels from setting text to failure message. ParseListenHost turns
 * a setting into the canonical text of a host, JoinListenAddress puts that host before a port
 * string that keeps its colon, and SplitListenAddress takes the two apart again. ListenFailure
 * words a failed listen with the host in front of the port. The tests share no state.
 */
#include "server/listen_address.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <string>

namespace quenlith::server {
namespace {

// The result is canonical text, not the input: brackets come off, FD00:0:0::1 shrinks to fd00::1,
// and an IPv4-mapped IPv6 address becomes plain IPv4.
TEST(ParseListenHostTest, TakesAddressesInTheirUsualTextAndLocalhost) {
  const struct {
    const char* value;
    const char* host;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"10.20.0.5", "10.20.0.5"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"FD00:0:0::1", "fd00::1"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"localhost", "127.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    auto host = ParseListenHost(c.value);
    ASSERT_TRUE(host) << c.value << ": " << host.error().message;
    EXPECT_EQ(*host, c.host) << c.value;
  }
}

TEST(ParseListenHostTest, RefusesAnythingElseWithOneLineNamingTheSetting) {
  // Brackets are for IPv6 alone, localhost must be lower case, and blanks are not trimmed.
  for (const char* value : {"svc.example.com", "127.0.0.1:8099", "[127.0.0.1]", "[::1]:8099",
                            "127.1", "01.2.3.4", "fe80::1%eth0", " 127.0.0.1", "LOCALHOST", "[]"}) {
    auto host = ParseListenHost(value);
    ASSERT_FALSE(host) << value;
    EXPECT_EQ(host.error().message, "Invalid LISTEN_ADDRESS=\"" + std::string(value) +
                                        "\": it must be an IPv4 or IPv6 address, or localhost");
  }
}

TEST(ListenAddressTest, JoinsAndSplitsHostAndPort) {
  const struct {
    const char* host;
    const char* joined;
  } cases[] = {{"", ":8099"}, {"127.0.0.1", "127.0.0.1:8099"}, {"::1", "[::1]:8099"}};
  for (const auto& c : cases) {
    // Brackets keep the colons of ::1 apart from the one before the port; an empty host adds
    // nothing.
    const std::string joined = JoinListenAddress(c.host, ":8099");
    EXPECT_EQ(joined, c.joined);
    const SplitAddress split = SplitListenAddress(joined);
    EXPECT_EQ(split.host, c.host) << joined;
    EXPECT_EQ(split.port, ":8099") << joined;
  }
  // What is no address before the port stays whole, for the port's own failure text.
  for (const char* address : {"localhost:80", "::1:80", "[127.0.0.1]:80", "8099"}) {
    const SplitAddress split = SplitListenAddress(address);
    EXPECT_EQ(split.host, "") << address;
    EXPECT_EQ(split.port, address) << address;
  }
}

TEST(ListenAddressTest, AFailureOnOneAddressNamesIt) {
  EXPECT_EQ(ListenFailure(8099, boost::asio::error::address_in_use, "127.0.0.1"),
            "cannot listen on 127.0.0.1 port 8099: address already in use");
  EXPECT_EQ(ListenFailure(8099, boost::asio::error::address_in_use, "::1"),
            "cannot listen on ::1 port 8099: address already in use");
}

}  // namespace
}  // namespace quenlith::server
