#include "gates/allowed_callers.h"

#include <gtest/gtest.h>

namespace quenlith::gates {
namespace {

TEST(ParseAllowedCallersTest, ReadsNetworks) {
  auto parsed = ParseAllowedCallers(" 10.0.0.0/8\t192.168.1.7/32 fd00::/8 ::1/128 0.0.0.0/0 ");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->size(), 5u);
}

TEST(ParseAllowedCallersTest, RefusesWhatIsNotANetwork) {
  const struct {
    const char* list;
    const char* message;
  } cases[] = {
      {"", "no network given"},
      {"10.0.0.1/8", "\"10.0.0.1/8\" has bits set after its prefix"},
      {"fd00::1/8", "\"fd00::1/8\" has bits set after its prefix"},
      {"10.0.0.0/33", "\"10.0.0.0/33\" is not a network in CIDR form"},
      {"10.0.0.0", "\"10.0.0.0\" is not a network in CIDR form"},
      {"10.0.0.0/", "\"10.0.0.0/\" is not a network in CIDR form"},
      {"10.0.0.0/-1", "\"10.0.0.0/-1\" is not a network in CIDR form"},
      {"::/129", "\"::/129\" is not a network in CIDR form"},
      {"example.com/8", "\"example.com/8\" is not a network in CIDR form"},
      {"10.0.0.0/8,127.0.0.0/8", "\"10.0.0.0/8,127.0.0.0/8\" is not a network in CIDR form"},
      {"[::1]/128", "\"[::1]/128\" is not a network in CIDR form"},
      {"010.0.0.0/8", "\"010.0.0.0/8\" is not a network in CIDR form"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseAllowedCallers(c.list);
    ASSERT_FALSE(parsed) << c.list;
    EXPECT_EQ(parsed.error().message, c.message) << c.list;
  }
}

// A network written as IPv4-mapped IPv6 admits the IPv4 peers it maps, not nobody.
TEST(CallerAllowedTest, AnIpv4MappedNetworkAdmitsItsIpv4Peers) {
  auto allowed = ParseAllowedCallers("::ffff:10.0.0.0/104");
  ASSERT_TRUE(allowed) << allowed.error().message;
  const struct {
    const char* peer;
    bool allowed;
  } cases[] = {
      {"10.0.0.1", true}, {"::ffff:10.200.0.1", true}, {"11.0.0.1", false}, {"::1", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(CallerAllowed(*allowed, c.peer), c.allowed) << c.peer;
  }
  auto host_bits = ParseAllowedCallers("::ffff:10.0.0.1/104");
  ASSERT_FALSE(host_bits);
  EXPECT_EQ(host_bits.error().message, "\"::ffff:10.0.0.1/104\" has bits set after its prefix");
}

TEST(CallerAllowedTest, MatchesThePeerAgainstEachNetwork) {
  auto allowed = ParseAllowedCallers("10.1.0.0/16 192.168.1.7/32 fd00::/8 ::1/128");
  ASSERT_TRUE(allowed) << allowed.error().message;
  const struct {
    const char* peer;
    bool allowed;
  } cases[] = {
      {"10.1.0.0", true},
      {"10.1.255.255", true},
      {"10.2.0.1", false},
      {"192.168.1.7", true},
      {"192.168.1.8", false},
      {"::ffff:10.1.2.3", true},  // an IPv4-mapped peer is the IPv4 address
      {"::ffff:10.2.2.3", false},
      {"fd12:3456::1", true},
      {"fe80::1", false},
      {"::1", true},
      {"127.0.0.1", false},
      {"", false},  // unknown peer
      {"not an address", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallerAllowed(*allowed, c.peer), c.allowed) << c.peer;
  }
}

}  // namespace
}  // namespace quenlith::gates
