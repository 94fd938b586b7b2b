#include "logging/client_address.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlith::logging {
namespace {

TEST(IsValidIpTest, AcceptsDottedDecimalAndRfc4291Text) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"203.0.113.5", true},
      {"256.0.0.1", false},
      {"01.2.3.4", false},
      {"1.2.3.04", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1..2.3", false},
      {"1.2.3.", false},
      {".1.2.3", false},
      {"1.2.3.4 ", false},
      {" 1.2.3.4", false},
      {"", false},
      {"unknown", false},
      {"localhost", false},
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"2001:db8::8a2e:370:7334", true},
      {"2001:DB8:0:0:0:0:0:1", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7::", true},
      {"::1:2:3:4:5:6:7", true},
      {"1:2:3:4:5:6:7:8::", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7", false},
      {"1::2::3", false},
      {":1:2:3:4:5:6:7", false},
      {"1:2:3:4:5:6:7:", false},
      {"12345::1", false},
      {"g::1", false},
      {"::ffff:192.0.2.1", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"1:2:3:4:5:1.2.3.4", false},
      {"::1.2.3.4", true},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"::ffff:01.2.3.4", false},
      {"::1.2.3", false},
      {"fe80::1%eth0", false},
      {"[::1]", false},
      {"127.0.0.1:8080", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidIp(c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

TEST(FormatIpTest, UsualTextForm) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::FFFF:7f00:1", "127.0.0.1"},
      {"::", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8:0:0:8:800:200C:417A", "2001:db8::8:800:200c:417a"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
      {"::1.2.3.4", "::102:304"},
      {"fe80::0001", "fe80::1"},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseIp(c.in);
    ASSERT_TRUE(parsed.has_value()) << c.in;
    EXPECT_EQ(FormatIp(*parsed), c.want) << "input: " << c.in;
  }
}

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
