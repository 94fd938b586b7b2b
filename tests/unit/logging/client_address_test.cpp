/*
 * Checks which address is taken as the client's, given the connection's peer and the
 * X-Forwarded-For and X-Real-IP headers. The first forwarded entry wins, then the real IP, then
 * the peer.
 */
#include "logging/client_address.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlith::logging {
namespace {

TEST(ClientAddressTest, PicksHeadersOnlyWhenEveryEntryIsAnAddress) {
  const struct {
    const char* peer;
    const char* forwarded_for;
    const char* real_ip;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "", "", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.5, 10.0.0.1", "", "203.0.113.5"},
      {"127.0.0.1", " 203.0.113.5 ,10.0.0.1 ", "198.51.100.7", "203.0.113.5"},
      {"127.0.0.1", "unknown, 10.0.0.1", "198.51.100.7", "198.51.100.7"},
      {"127.0.0.1", "unknown, 10.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "10.0.0.1, unknown", "", "127.0.0.1"},
      {"127.0.0.1", "10.0.0.1,", "", "127.0.0.1"},
      {"127.0.0.1", "", "bogus", "127.0.0.1"},
      {"127.0.0.1", "", " 2001:DB8::1 ", "2001:DB8::1"},  // as written
      {"127.0.0.1", "2001:db8::1, 192.0.2.1", "", "2001:db8::1"},
      {"::ffff:127.0.0.1", "", "", "127.0.0.1"},  // usual form of the peer
      {"0:0:0:0:0:0:0:1", "", "", "::1"},
      {"2001:db8:1234:5678:9abc:def0:1234:5678", "", "", "2001:db8:1234:5678:9abc:def0:1234:5678"},
      {"", "203.0.113.5", "", ""},
      {"not-an-ip", "203.0.113.5", "", ""},
      {"fe80::1%eth0", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientAddress(c.peer, c.forwarded_for, c.real_ip), c.want)
        << "peer: " << c.peer << " X-Forwarded-For: " << c.forwarded_for
        << " X-Real-IP: " << c.real_ip;
  }
}

}  // namespace
}  // namespace quenlith::logging
