#include "config/optional_settings.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "text/url_password.h"

namespace quenlith::config {
namespace {

std::string Hidden(std::string_view /*value*/) { return "hidden"; }

TEST(OptionalSettingsTest, TheLineNamesOnlySetValuesFeatureByFeatureWithSecretsMasked) {
  constexpr OptionalSetting kFirstFeature[] = {
      {.name = "FIRST_SETTING"},
      {.name = "STORE_URL", .show = &text::MaskUrlPassword},
  };
  constexpr OptionalSetting kSecondFeature[] = {
      {.name = "UNSET_SETTING"},
      {.name = "SECRET", .show = &Hidden},
      {.name = "LAST_SETTING"},
  };
  const FeatureSettings features[] = {kFirstFeature, kSecondFeature};
  const SettingsSnapshot settings({
      "LAST_SETTING=z",
      "STORE_URL=redis://user:s3cret@127.0.0.1:6379/2",
      "SECRET=abc",
      "FIRST_SETTING=https://id.example",
  });
  EXPECT_EQ(OptionalSettingsInForce(features, settings),
            "Optional settings in force: FIRST_SETTING=https://id.example, "
            "STORE_URL=redis://user:****@127.0.0.1:6379/2, SECRET=hidden, LAST_SETTING=z");
}

TEST(OptionalSettingsTest, NoLineWhenNothingIsSetOrValuesAreEmpty) {
  constexpr OptionalSetting kFeature[] = {{.name = "SOME_SETTING"}};
  const FeatureSettings features[] = {kFeature, {}};
  EXPECT_EQ(OptionalSettingsInForce(features, SettingsSnapshot()), std::nullopt);
  EXPECT_EQ(OptionalSettingsInForce(features, SettingsSnapshot({"SOME_SETTING="})), std::nullopt);
  EXPECT_EQ(OptionalSettingsInForce({}, SettingsSnapshot({"SOME_SETTING=1"})), std::nullopt);
}

Result<int> ParseSmallNumber(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 9) {
    return Fail("Invalid SMALL_NUMBER: " + std::string(text));
  }
  return value;
}

TEST(OptionalSettingsTest, ReadOptionalParsesASetValueOnly) {
  constexpr ParsedSetting<int> kSmallNumber{{.name = "SMALL_NUMBER"}, &ParseSmallNumber};
  const struct {
    std::vector<std::string> entries;
    std::optional<int> value;  // when `error` is empty
    std::string error;
  } cases[] = {
      {{}, std::nullopt, ""},
      {{"SMALL_NUMBER="}, std::nullopt, ""},
      {{"SMALL_NUMBER=7"}, 7, ""},
      {{"SMALL_NUMBER=12"}, std::nullopt, "Invalid SMALL_NUMBER: 12"},
      {{"SMALL_NUMBER= 1"}, std::nullopt, "Invalid SMALL_NUMBER:  1"},
  };
  for (const auto& c : cases) {
    const SettingsSnapshot settings(c.entries);
    const std::string shown = c.entries.empty() ? "unset" : c.entries.front();
    const Result<std::optional<int>> got = ReadOptional(settings, kSmallNumber);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << shown << ": " << got.error().message;
      EXPECT_EQ(*got, c.value) << shown;
    } else {
      ASSERT_FALSE(got.has_value()) << shown;
      EXPECT_EQ(got.error().message, c.error) << shown;
    }
    EXPECT_EQ(ReadOptional(settings, static_cast<const OptionalSetting&>(kSmallNumber)),
              c.entries.empty() || c.entries.front() == "SMALL_NUMBER="
                  ? std::nullopt
                  : std::optional<std::string>(c.entries.front().substr(13)))
        << shown;
  }
}

}  // namespace
}  // namespace quenlith::config
