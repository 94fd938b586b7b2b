#include "main/feature_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {
namespace {

TEST(FeatureOptionalSettingsTest, TheStartUpLineNamesEveryFeatureSettingInItsPlace) {
  // Listed in the reverse of the line's order: the line's order is the features'.
  const config::SettingsSnapshot settings({
      "ALLOWED_CALLERS=127.0.0.0/8",
      "ALLOWED_PROVIDERS=https://idp.example",
      "METRICS_ADDRESS=127.0.0.1:9100",
      "LISTEN_ADDRESS=127.0.0.1",
      "REDIS_URL=redis://user:s3cret@127.0.0.1:6379/2",
      "OIDC_CLIENTS_FILE=conf/clients",
      "OIDC_USER_MATCH=casefold",
      "OIDC_USER_CLAIM=email",
      "OIDC_EXTRA_SCOPES=profile",
      "OIDC_ISSUER=https://idp.example/realms/a",
      "UNRELATED=1",
  });
  EXPECT_EQ(config::OptionalSettingsInForce(FeatureOptionalSettings(), settings),
            "Optional settings in force: OIDC_ISSUER=https://idp.example/realms/a, "
            "OIDC_EXTRA_SCOPES=profile, OIDC_USER_CLAIM=email, OIDC_USER_MATCH=casefold, "
            "OIDC_CLIENTS_FILE=conf/clients, REDIS_URL=redis://user:****@127.0.0.1:6379/2, "
            "LISTEN_ADDRESS=127.0.0.1, "
            "METRICS_ADDRESS=127.0.0.1:9100, "
            "ALLOWED_PROVIDERS=https://idp.example, ALLOWED_CALLERS=127.0.0.0/8");
}

TEST(FeatureOptionalSettingsTest, EachSettingIsDeclaredOnce) {
  std::vector<std::string_view> names;
  for (const config::FeatureSettings feature : FeatureOptionalSettings()) {
    for (const config::OptionalSetting& setting : feature) {
      EXPECT_EQ(std::count(names.begin(), names.end(), setting.name), 0) << setting.name;
      names.push_back(setting.name);
    }
  }
}

}  // namespace
}  // namespace quenlith
