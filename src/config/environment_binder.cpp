#include "config/environment_binder.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "text/ascii.h"
#include "text/quote.h"

namespace quenlith::config {
namespace {

using Field = std::variant<std::int64_t Config::*, std::string Config::*>;

// What an unset variable means.
enum class WhenUnset {
  kError,        // the binding fails naming it
  kZero,         // the field keeps its zero value
  kFileDefault,  // the field takes the value the default file gives it
};

struct FieldBinding {
  std::string_view field_name;
  std::string_view variable;
  WhenUnset when_unset;
  std::string_view file_default;  // the value the default settings file holds
  Field field;
};

// The one table of the core settings, in record order: errors are reported, and the default file
// is written, in this order.
const FieldBinding kFields[] = {
    {"MemoryTimeout", "MEMORY_TIMEOUT", WhenUnset::kError, "60", &Config::MemoryTimeout},
    {"MemoryCleanupInterval", "MEMORY_CLEANUP_INTERVAL", WhenUnset::kError, "30",
     &Config::MemoryCleanupInterval},
    {"MaxRecords", "MAX_RECORDS", WhenUnset::kError, "1000", &Config::MaxRecords},
    {"Port", "PORT", WhenUnset::kError, "8099", &Config::Port},
    {"OIDCAuthorizeEndpoint", "OIDC_AUTHORIZE_ENDPOINT", WhenUnset::kError, "OidcToken.aspx",
     &Config::OIDCAuthorizeEndpoint},
    {"LogFile", "LOG_FILE", WhenUnset::kFileDefault, "quenlith.log", &Config::LogFile},
    {"OverrideHost", "OVERRIDE_HOST", WhenUnset::kZero, "", &Config::OverrideHost},
};

constexpr std::string_view kIntegerTypeName = "int";

std::unordered_map<std::string, std::string> ToTable(std::span<const std::string> snapshot) {
  std::unordered_map<std::string, std::string> table;
  for (const std::string& entry : snapshot) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      table[entry] = "";
    } else {
      table[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
  }
  return table;
}

// Converts `value` into the field; returns the field's error text on failure.
std::optional<std::string> Assign(const FieldBinding& binding, const std::string& value,
                                  Config& config) {
  if (const auto* text_field = std::get_if<std::string Config::*>(&binding.field)) {
    config.*(*text_field) = value;
    return std::nullopt;
  }
  Result<std::int32_t> number = ParseInt32(value);
  if (!number) {
    return fmt::format("parse error on field {} of type {}: {}", text::Quote(binding.field_name),
                       text::Quote(kIntegerTypeName), number.error().message);
  }
  config.*(std::get<std::int64_t Config::*>(binding.field)) = *number;
  return std::nullopt;
}

}  // namespace

Result<std::int32_t> ParseInt32(std::string_view input) {
  const auto failure = [&](std::string_view reason) {
    return Fail(fmt::format("ParseInt32: parsing {}: {}", text::Quote(input), reason));
  };
  std::string_view digits = input;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return failure("invalid syntax");
  }
  // Accumulate with a cap so that any number of digits is judged without overflow; a syntax
  // error anywhere wins over the range.
  constexpr std::int64_t kMagnitudeCap = std::int64_t{1} << 40;
  std::int64_t magnitude = 0;
  for (char c : digits) {
    if (!text::IsAsciiDigit(c)) {
      return failure("invalid syntax");
    }
    magnitude = std::min(magnitude * 10 + (c - '0'), kMagnitudeCap);
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return failure("value out of range");
  }
  return static_cast<std::int32_t>(value);
}

std::string DefaultConfigContent() {
  std::string content;
  for (const FieldBinding& binding : kFields) {
    content += fmt::format("{}={}\n", binding.variable, binding.file_default);
  }
  return content;
}

Result<Config> BindConfig(std::span<const std::string> snapshot) {
  const auto table = ToTable(snapshot);
  Config config;
  std::vector<std::string> errors;
  for (const FieldBinding& binding : kFields) {
    std::string value;
    if (auto found = table.find(std::string(binding.variable)); found != table.end()) {
      value = found->second;
    } else if (binding.when_unset == WhenUnset::kFileDefault) {
      value = binding.file_default;
    } else if (binding.when_unset == WhenUnset::kError) {
      errors.push_back(fmt::format("required environment variable {} is not set",
                                   text::Quote(binding.variable)));
      continue;
    }
    if (value.empty()) {
      continue;  // present but empty keeps the zero value, even for a required variable
    }
    if (std::optional<std::string> error = Assign(binding, value, config)) {
      errors.push_back(std::move(*error));
    }
  }
  if (errors.empty()) {
    return config;
  }
  std::string message = "env:";
  for (const std::string& error : errors) {
    message += " " + error + ";";
  }
  while (message.ends_with(';')) {
    message.pop_back();
  }
  return Fail(std::move(message));
}

}  // namespace quenlith::config
