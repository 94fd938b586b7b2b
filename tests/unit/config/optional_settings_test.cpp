#include "config/optional_settings.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace quenlith::config {
namespace {

TEST(OptionalSettingsTest, TheLineNamesOnlySetValuesInTableOrderWithSecretsMasked) {
  constexpr std::array<OptionalSetting, 3> kSettings{{
      {.name = "FIRST_SETTING"},
      {.name = "STORE_URL", .shown = Shown::kUrlPasswordMasked},
      {.name = "UNSET_SETTING"},
  }};
  const auto environment = platform::FixedEnvironment({
      {"STORE_URL", "redis://user:s3cret@127.0.0.1:6379/2"},
      {"FIRST_SETTING", "https://id.example"},
  });
  EXPECT_EQ(OptionalSettingsInForce(kSettings, environment),
            "Optional settings in force: FIRST_SETTING=https://id.example, "
            "STORE_URL=redis://user:****@127.0.0.1:6379/2");
}

TEST(OptionalSettingsTest, NoLineWhenNothingIsSetOrValuesAreEmpty) {
  constexpr std::array<OptionalSetting, 1> kSettings{{{.name = "SOME_SETTING"}}};
  EXPECT_EQ(OptionalSettingsInForce(kSettings, platform::FixedEnvironment({})), std::nullopt);
  EXPECT_EQ(OptionalSettingsInForce(kSettings, platform::FixedEnvironment({{"SOME_SETTING", ""}})),
            std::nullopt);
}

TEST(OptionalSettingsTest, MaskUrlPasswordHidesOnlyThePassword) {
  const struct {
    std::string url;
    std::string shown;
  } cases[] = {
      {"redis://127.0.0.1:6379", "redis://127.0.0.1:6379"},
      {"redis://:pw@host:1/0", "redis://:****@host:1/0"},
      {"redis://user:p@ss@host", "redis://user:****@host"},
      {"redis://user@host/1", "redis://user@host/1"},
      {"redis://host/path@x:y", "redis://host/path@x:y"},
      {"not a url :x@y", "not a url :x@y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskUrlPassword(c.url), c.shown) << c.url;
  }
}

}  // namespace
}  // namespace quenlith::config
