#include "config/environment_binder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "text/quote.h"

namespace quenlith::config {
namespace {

using Entries = std::vector<std::string>;

const Entries kComplete = {"MEMORY_TIMEOUT=60",
                           "MEMORY_CLEANUP_INTERVAL=30",
                           "MAX_RECORDS=1000",
                           "PORT=8099",
                           "OIDC_AUTHORIZE_ENDPOINT=OidcToken.aspx",
                           "LOG_FILE=quenlith.log",
                           "OVERRIDE_HOST="};

Entries With(Entries entries, const std::string& entry) {
  entries.push_back(entry);
  return entries;
}

TEST(BindConfigTest, CompleteEnvironment) {
  Result<Config> got = BindConfig(With(kComplete, "OVERRIDE_HOST=https://radius.example.org/?a=b"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const Config want{
      60, 30, 1000, "8099", "OidcToken.aspx", "quenlith.log", "https://radius.example.org/?a=b"};
  EXPECT_EQ(*got, want);
}

TEST(BindConfigTest, DefaultsAndEmptyValues) {
  const struct {
    Entries entries;
    Config want;
  } cases[] = {
      // LOG_FILE absent takes its default; OVERRIDE_HOST absent stays empty.
      {{"MEMORY_TIMEOUT=1", "MEMORY_CLEANUP_INTERVAL=2", "MAX_RECORDS=3", "PORT=4",
        "OIDC_AUTHORIZE_ENDPOINT=e"},
       {1, 2, 3, "4", "e", "quenlith.log", ""}},
      // Present but empty: zero values, no error, and no default either.
      {{"MEMORY_TIMEOUT=", "MEMORY_CLEANUP_INTERVAL=", "MAX_RECORDS=", "PORT=",
        "OIDC_AUTHORIZE_ENDPOINT=", "LOG_FILE="},
       {0, 0, 0, "", "", "", ""}},
      // Texts are taken unchanged; entries split at the first "="; the later duplicate wins.
      {{"MEMORY_TIMEOUT=1", "MEMORY_CLEANUP_INTERVAL=0", "MAX_RECORDS=-5", "PORT= 80 ",
        "OIDC_AUTHORIZE_ENDPOINT=a=b", "LOG_FILE=x.log", "LOG_FILE=y.log", "port=1"},
       {1, 0, -5, " 80 ", "a=b", "y.log", ""}},
  };
  for (const auto& c : cases) {
    Result<Config> got = BindConfig(c.entries);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want) << "got " << FormatConfig(*got);
  }
}

TEST(BindConfigTest, EmptyEnvironmentNamesTheFiveRequiredVariablesInRecordOrder) {
  Result<Config> got = BindConfig(Entries{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "env: required environment variable \"MEMORY_TIMEOUT\" is not set; required "
            "environment variable \"MEMORY_CLEANUP_INTERVAL\" is not set; required environment "
            "variable \"MAX_RECORDS\" is not set; required environment variable \"PORT\" is not "
            "set; required environment variable \"OIDC_AUTHORIZE_ENDPOINT\" is not set");
}

TEST(BindConfigTest, MissingTextSettingsOnly) {
  Result<Config> got =
      BindConfig(Entries{"MEMORY_TIMEOUT=60", "MEMORY_CLEANUP_INTERVAL=30", "MAX_RECORDS=1000"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "env: required environment variable \"PORT\" is not set; required environment "
            "variable \"OIDC_AUTHORIZE_ENDPOINT\" is not set");
}

TEST(BindConfigTest, ConversionAndMissingErrorsAreJoinedInFieldOrder) {
  Result<Config> got = BindConfig(Entries{"MEMORY_TIMEOUT=1m", "MEMORY_CLEANUP_INTERVAL=30",
                                          "PORT=1", "OIDC_AUTHORIZE_ENDPOINT=e"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "env: parse error on field \"MemoryTimeout\" of type \"int\": ParseInt32: "
            "parsing \"1m\": invalid syntax; required environment variable \"MAX_RECORDS\" is "
            "not set");
}

TEST(BindConfigTest, IntegerTexts) {
  const struct {
    std::string text;
    std::int64_t want;  // when `reason` is empty
    std::string reason;
  } cases[] = {
      {"60", 60, ""},
      {"+60", 60, ""},
      {"007", 7, ""},
      {"-1", -1, ""},
      {"0", 0, ""},
      {"-0", 0, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", -2147483648LL, ""},
      {"2147483648", 0, "value out of range"},
      {"-2147483649", 0, "value out of range"},
      {"99999999999999999999999", 0, "value out of range"},
      {"60s", 0, "invalid syntax"},
      {"1_000", 0, "invalid syntax"},
      {"0x3C", 0, "invalid syntax"},
      {"6 0", 0, "invalid syntax"},
      {" 60", 0, "invalid syntax"},
      {"60 ", 0, "invalid syntax"},
      {"\" 60\"", 0, "invalid syntax"},
      {"+", 0, "invalid syntax"},
      {"-", 0, "invalid syntax"},
      {"+-1", 0, "invalid syntax"},
      {"1e3", 0, "invalid syntax"},
      {"99999999999999999999x", 0, "invalid syntax"},
  };
  for (const auto& c : cases) {
    Result<Config> got = BindConfig(With(
        {"MEMORY_TIMEOUT=1", "MEMORY_CLEANUP_INTERVAL=1", "PORT=1", "OIDC_AUTHORIZE_ENDPOINT=e"},
        "MAX_RECORDS=" + c.text));
    if (c.reason.empty()) {
      ASSERT_TRUE(got.has_value()) << "text: " << c.text << " error: " << got.error().message;
      EXPECT_EQ(got->MaxRecords, c.want) << "text: " << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << "text: " << c.text;
      EXPECT_EQ(got.error().message,
                "env: parse error on field \"MaxRecords\" of type \"int\": ParseInt32: "
                "parsing " +
                    text::Quote(c.text) + ": " + c.reason)
          << "text: " << c.text;
    }
  }
}

TEST(BindConfigTest, ParserMessageQuotesTheText) {
  Result<std::int32_t> got = ParseInt32("6\n0");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "ParseInt32: parsing \"6\\n0\": invalid syntax");
}

}  // namespace
}  // namespace quenlith::config
