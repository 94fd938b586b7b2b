/*
 * Reads the settings that narrow who may sign in and shape the sign-in request, and refuses
 * combinations that could not take effect. Each parse function checks one setting's text.
 * ReadSignInSettings runs them all, then checks the settings against each other and against the
 * issuer, and fills both the rules for RuleRefusal and the joined texts. Lists that name nothing
 * are refused, because an empty list in the rules means no demand.
 */
#include "identity/sign_in_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "config/optional_settings.h"
#include "identity/groups.h"
#include "oauth/oidc_params.h"
#include "text/blank_separated.h"

namespace quenlith::identity {
namespace {

constexpr std::string_view kGroupsClaimName = "OIDC_GROUPS_CLAIM";
constexpr std::string_view kRequiredGroupsName = "OIDC_REQUIRED_GROUPS";
constexpr std::string_view kMaxAgeName = "OIDC_MAX_AGE";
constexpr std::string_view kAcrValuesName = "OIDC_ACR_VALUES";
constexpr std::string_view kPromptName = "OIDC_PROMPT";

using config::InvalidSetting;

// The cast keeps bytes from 0x80 up from turning negative where char is signed, which would make
// them count as control characters.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }

std::string Joined(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) {
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
  }
  return joined;
}

// Each name between dots must be non-empty: "realm.roles" passes, while ".roles", "roles." and
// "realm..roles" are refused.
Result<std::string> ParseGroupsClaim(std::string_view path) {
  const bool empty_name =
      path.starts_with('.') || path.ends_with('.') || path.find("..") != std::string_view::npos;
  if (empty_name || std::ranges::any_of(path, IsBlankOrControl)) {
    return std::unexpected(
        InvalidSetting(kGroupsClaimName, path,
                       "a claim name, or names joined by dots, without blanks or "
                       "control characters"));
  }
  return std::string(path);
}

Result<std::vector<std::string>> ParseRequiredGroups(std::string_view list) {
  std::vector<std::string> groups;
  for (const std::string_view group : text::SplitBlankSeparated(list)) {
    // Counts bytes, not letters, and a name of exactly kLongestGroup bytes still passes. One name
    // that is too long refuses the whole list.
    if (group.size() > kLongestGroup) {
      return std::unexpected(
          InvalidSetting(kRequiredGroupsName, list,
                         fmt::format("a group name has at most {} bytes", kLongestGroup)));
    }
    groups.emplace_back(group);
  }
  // A list of blanks must not pass as empty, since RuleRefusal would then ask for no group and let
  // everyone in.
  if (groups.empty()) {
    return std::unexpected(InvalidSetting(kRequiredGroupsName, list, "it names no group"));
  }
  return groups;
}

Result<std::uint32_t> ParseMaxAge(std::string_view seconds) {
  std::uint32_t value = 0;
  // For an unsigned type from_chars takes no sign and no leading blank, and it reports a number
  // above 4294967295 as an error. It stops quietly at the first other character, so "300s" is
  // caught only by comparing `end`.
  const auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
  if (error != std::errc() || end != seconds.data() + seconds.size()) {
    return std::unexpected(
        InvalidSetting(kMaxAgeName, seconds, "it must be a whole number of seconds, 0 or more"));
  }
  return value;
}

Result<std::vector<std::string>> ParseAcrValues(std::string_view list) {
  std::vector<std::string> values;
  for (const std::string_view value : text::SplitBlankSeparated(list)) {
    if (!oauth::IsScopeToken(value)) {
      return std::unexpected(InvalidSetting(
          kAcrValuesName, list, "values are separated by blanks and hold no quote or backslash"));
    }
    values.emplace_back(value);
  }
  // As with the groups, an empty list would switch the level check off rather than make it strict.
  if (values.empty())
    return std::unexpected(InvalidSetting(kAcrValuesName, list, "it names no value"));
  return values;
}

Result<std::string> ParsePrompt(std::string_view list) {
  constexpr std::string_view kKnown[] = {"login", "consent", "select_account"};
  std::vector<std::string> prompts;
  for (const std::string_view prompt : text::SplitBlankSeparated(list)) {
    // Tested before the known prompts, so that this valid OpenID value gets its own reason instead
    // of being called unknown.
    if (prompt == "none") {
      return std::unexpected(InvalidSetting(
          kPromptName, list, "none cannot work for a sign-in that needs a person to sign in"));
    }
    if (std::ranges::find(kKnown, prompt) == std::end(kKnown)) {
      return std::unexpected(InvalidSetting(
          kPromptName, list, "it must be login, consent or select_account, or several of them"));
    }
    // Repeats are dropped and the first order is kept: "login consent login" gives "login
    // consent".
    if (std::ranges::find(prompts, prompt) == prompts.end()) prompts.emplace_back(prompt);
  }
  if (prompts.empty())
    return std::unexpected(InvalidSetting(kPromptName, list, "it names no prompt"));
  return Joined(prompts);
}

constexpr config::ParsedSetting<std::string> kGroupsClaim{{.name = kGroupsClaimName},
                                                          &ParseGroupsClaim};
constexpr config::ParsedSetting<std::vector<std::string>> kRequiredGroups{
    {.name = kRequiredGroupsName}, &ParseRequiredGroups};
constexpr config::ParsedSetting<std::uint32_t> kMaxAge{{.name = kMaxAgeName}, &ParseMaxAge};
constexpr config::ParsedSetting<std::vector<std::string>> kAcrValues{{.name = kAcrValuesName},
                                                                     &ParseAcrValues};
constexpr config::ParsedSetting<std::string> kPrompt{{.name = kPromptName}, &ParsePrompt};

constexpr config::OptionalSetting kSettings[] = {kGroupsClaim, kRequiredGroups, kMaxAge, kAcrValues,
                                                 kPrompt};

}  // namespace

// An empty `issuer` means that identity verification is off. The checks across settings come after
// every value has been parsed, so a malformed value is reported before a bad combination.
Result<SignInSettings> ReadSignInSettings(const config::SettingsSnapshot& settings,
                                          std::string_view issuer) {
  auto groups_claim = config::ReadOptional(settings, kGroupsClaim);
  if (!groups_claim) return std::unexpected(groups_claim.error());
  auto required = config::ReadOptional(settings, kRequiredGroups);
  if (!required) return std::unexpected(required.error());
  auto max_age = config::ReadOptional(settings, kMaxAge);
  if (!max_age) return std::unexpected(max_age.error());
  auto acr_values = config::ReadOptional(settings, kAcrValues);
  if (!acr_values) return std::unexpected(acr_values.error());
  auto prompt = config::ReadOptional(settings, kPrompt);
  if (!prompt) return std::unexpected(prompt.error());

  // Without a claim to read the groups from, no user could be shown to be in a required group.
  if (*required && !*groups_claim) {
    return Fail(fmt::format("{} needs {}: name the claim that lists the groups",
                            kRequiredGroupsName, kGroupsClaimName));
  }
  if (issuer.empty()) {
    // Ignoring them would let in whoever the rules were meant to keep out.
    for (const config::OptionalSetting& setting : kSettings) {
      // Reports the first setting found, in the order of kSettings, so a setting left out of that
      // array would be ignored here without a word.
      if (config::ReadOptional(settings, setting)) {
        return Fail(
            fmt::format("{} needs OIDC_ISSUER: it applies only when identity verification is on",
                        setting.name));
      }
    }
    return SignInSettings{};
  }
  // Unset lists and texts become empty, which the rules take as no demand.
  SignInSettings read{
      .groups_claim = groups_claim->value_or(""),
      .rules = {.required_groups = required->value_or(std::vector<std::string>{}),
                .acr_values = acr_values->value_or(std::vector<std::string>{})},
      .prompt = prompt->value_or(""),
  };
  // An age of 0 counts as set and differs from an unset one: RuleRefusal then allows only the
  // leeway. The value is kept twice, as a duration for that check and as text.
  if (*max_age) {
    read.rules.max_age = std::chrono::seconds(**max_age);
    read.max_age = std::to_string(**max_age);
  }
  // Joined from the parsed values, so the text has single blanks however the setting was spaced.
  read.acr_values = Joined(read.rules.acr_values);
  return read;
}

config::FeatureSettings SignInOptionalSettings() { return kSettings; }

}  // namespace quenlith::identity
