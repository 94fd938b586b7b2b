#include "config/settings_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quenlith::config {
namespace {

using Entries = std::vector<std::string>;
using Settings = std::vector<Setting>;

Entries EntriesOf(const SettingsSnapshot& snapshot) {
  return {snapshot.Entries().begin(), snapshot.Entries().end()};
}

TEST(SettingsSnapshotTest, ListedVariablesWinOverTheFile) {
  SettingsSnapshot snapshot({"PORT=9000", "port=1", "LOG_FILE=", "PORTX=7"});
  snapshot.Place(Settings{{"PORT", "8099"},
                          {"LOG_FILE", "q.log"},
                          {"port", "2"},
                          {"MAX_RECORDS", ""},
                          {"OVERRIDE_HOST", "h"}});
  const Entries want = {
      "PORT=9000", "port=1", "LOG_FILE=", "PORTX=7", "MAX_RECORDS=", "OVERRIDE_HOST=h"};
  EXPECT_EQ(EntriesOf(snapshot), want);
}

TEST(SettingsSnapshotTest, WhatTheEnvironmentCannotHoldIsSkippedAndTheRestPlaced) {
  SettingsSnapshot snapshot;
  snapshot.Place(Settings{{"A", std::string("x\0y", 3)}, {"", "empty key"}, {"B", "2"}});
  EXPECT_EQ(EntriesOf(snapshot), Entries{"B=2"});
}

// The snapshot holds a file's key exactly when the process environment would have taken it.
TEST(SettingsSnapshotTest, HoldsWhatTheProcessEnvironmentWouldHold) {
  const struct {
    std::string name;
    std::string value;
    bool holdable;
  } cases[] = {
      {"QUENLITH_TEST_PLAIN", "8099", true},
      {"QUENLITH_TEST_EMPTY", "", true},
      {"QUENLITH_TEST_EQUALS", "a=b", true},
      {"quenlith test blank", "x", true},
      {"", "x", false},
      {"QUENLITH=TEST", "x", false},
      {"=QUENLITH_TEST", "x", false},
      {std::string("QUENLITH\0TEST", 13), "x", false},
      {"QUENLITH_TEST_NUL", std::string("x\0y", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::SetEnvironmentVariable(c.name, c.value).has_value(), c.holdable) << c.name;
    SettingsSnapshot snapshot;
    snapshot.Place(Settings{{c.name, c.value}});
    EXPECT_EQ(EntriesOf(snapshot), c.holdable ? Entries{c.name + "=" + c.value} : Entries{})
        << c.name;
  }
}

TEST(SettingsSnapshotTest, FindsTheFirstEntryOfANameAsThePlatformComparesNames) {
  SettingsSnapshot snapshot({"PORT=9000", "EQUALS=a=b", "EMPTY=", "PORT=1"});
  snapshot.Place(Settings{{"FROM_FILE", "f"}});
  EXPECT_EQ(snapshot.Find("PORT"), "9000");
  EXPECT_EQ(snapshot.Find("EQUALS"), "a=b");
  EXPECT_EQ(snapshot.Find("EMPTY"), "");
  EXPECT_EQ(snapshot.Find("FROM_FILE"), "f");
  EXPECT_EQ(snapshot.Find("MISSING"), std::nullopt);
  EXPECT_EQ(snapshot.Find("POR"), std::nullopt);
  const std::optional<std::string> other_case = platform::SameEnvironmentName("port", "PORT")
                                                    ? std::optional<std::string>("9000")
                                                    : std::nullopt;
  EXPECT_EQ(snapshot.Find("port"), other_case);
}

TEST(SettingsSnapshotTest, AKeyInAnotherLetterCaseSetsTheVariableThePlatformTakesItFor) {
  SettingsSnapshot snapshot({"Path=/bin"});
  snapshot.Place(Settings{{"PATH", "/usr/bin"}});
  const Entries want = platform::SameEnvironmentName("PATH", "Path")
                           ? Entries{"Path=/usr/bin"}
                           : Entries{"Path=/bin", "PATH=/usr/bin"};
  EXPECT_EQ(EntriesOf(snapshot), want);
}

TEST(SettingsSnapshotTest, TheLookupAnswersAsFindAndOutlivesTheSnapshot) {
  platform::EnvironmentLookup lookup;
  {
    SettingsSnapshot snapshot({"HTTP_PROXY=http://127.0.0.1:3128"});
    snapshot.Place(Settings{{"SSL_CERT_FILE", "ca.pem"}, {"HTTP_PROXY", "ignored"}});
    lookup = snapshot.Lookup();
  }
  EXPECT_EQ(lookup("HTTP_PROXY"), "http://127.0.0.1:3128");
  EXPECT_EQ(lookup("SSL_CERT_FILE"), "ca.pem");
  EXPECT_EQ(lookup("NO_PROXY"), std::nullopt);
}

TEST(SettingsSnapshotTest, OfProcessEnvironmentListsTheProcessVariables) {
  ASSERT_TRUE(platform::SetEnvironmentVariable("QUENLITH_TEST_SNAPSHOT", "1").has_value());
  const SettingsSnapshot snapshot = SettingsSnapshot::OfProcessEnvironment();
  EXPECT_EQ(snapshot.Find("QUENLITH_TEST_SNAPSHOT"), "1");
  const Entries entries = EntriesOf(snapshot);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "QUENLITH_TEST_SNAPSHOT=1"), entries.end());
}

}  // namespace
}  // namespace quenlith::config
