#include "text/ip_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quenlith::text {
namespace {

TEST(ParseIpTest, AcceptsDottedIpv4AndIpv6TextOnly) {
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
      {"1.2.3.4::", false},
      {"a.b.c.d", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIp(c.text).has_value(), c.want) << "text: \"" << c.text << "\"";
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

TEST(ParseIpTest, AnAddressWrittenAnotherWayIsTheSameValue) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"1.2.3.4", "::ffff:1.2.3.4", true},
      {"127.0.0.1", "::FFFF:7f00:1", true},
      {"2001:db8::1", "2001:DB8:0:0:0:0:0:1", true},
      {"::", "0:0:0:0:0:0:0:0", true},
      {"1.2.3.4", "::1.2.3.4", false},
      {"::1", "1::", false},
  };
  for (const auto& c : cases) {
    const auto a = ParseIp(c.a);
    const auto b = ParseIp(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    EXPECT_EQ(*a == *b, c.same) << c.a << " / " << c.b;
  }
}

TEST(ParseIpTest, TellsIpv4AndLoopbackAddresses) {
  const struct {
    const char* text;
    bool ipv4;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true, true},
      {"127.255.1.2", true, true},
      {"128.0.0.1", true, false},
      {"10.0.0.1", true, false},
      {"::ffff:127.0.0.1", true, true},
      {"::1", false, true},
      {"0:0:0:0:0:0:0:1", false, true},
      {"::2", false, false},
      {"1::1", false, false},
      {"::127.0.0.1", false, false},
      {"::", false, false},
  };
  for (const auto& c : cases) {
    const auto ip = ParseIp(c.text);
    ASSERT_TRUE(ip.has_value()) << c.text;
    EXPECT_EQ(IsIpv4Mapped(*ip), c.ipv4) << c.text;
    EXPECT_EQ(IsLoopbackIp(*ip), c.loopback) << c.text;
  }
}

TEST(IpRangeTest, HoldsTheAddressesOfItsPrefixAndFamily) {
  const struct {
    const char* range;
    const char* address;
    bool contains;
  } cases[] = {
      {"10.0.0.0/8", "10.200.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},  // an IPv4 address however written
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/32", "10.1.2.4", false},
      {"192.168.0.0/23", "192.168.1.255", true},
      {"192.168.0.0/23", "192.168.2.0", false},
      {"0.0.0.0/0", "203.0.113.5", true},
      {"0.0.0.0/0", "::1", false},  // an IPv4 range holds no IPv6 address
      {"2001:db8::/32", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", false},  // an IPv6 range holds no IPv4 address
      // An IPv4-mapped network holds the IPv4 addresses it maps, however written.
      {"::ffff:10.0.0.0/104", "10.0.0.1", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      {"::ffff:a00:0/104", "10.1.1.1", true},
      {"::ffff:10.1.2.3/128", "10.1.2.3", true},
      {"::ffff:0.0.0.0/96", "203.0.113.5", true},
      {"::ffff:0.0.0.0/96", "::1", false},
      {"::ffff:0:0/95", "10.0.0.1", false},  // wider than the mapped block: an IPv6 range
      {"::ffff:0:0/95", "::fffe:0:1", true},
      {"10.0.0.0/032", "10.0.0.0", true},
  };
  for (const auto& c : cases) {
    const auto range = ParseIpRange(c.range);
    const auto ip = ParseIp(c.address);
    ASSERT_TRUE(range && ip) << c.range << " / " << c.address;
    EXPECT_EQ(range->Contains(*ip), c.contains) << c.range << " / " << c.address;
  }
}

TEST(IpRangeTest, RefusesMalformedRanges) {
  for (const char* text :
       {"10.0.0.0", "10.0.0.0/", "/8", "10.0.0/8", "10.0.0.0/33", "2001:db8::/129", "10.0.0.0/0008",
        "10.0.0.0/8a", "10.0.0.0/-1", "10.0.0.0/ 8", "example.com/8"}) {
    EXPECT_FALSE(ParseIpRange(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace quenlith::text
