#include "oauth/oidc_params.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "text/ascii.h"
#include "text/form_encoding.h"
#include "text/percent_decode.h"
#include "text/url.h"

namespace quenlith::oauth {
namespace {

constexpr std::string_view kResponseType = "code";
constexpr std::string_view kResponseMode = "query";
constexpr std::string_view kChallengeMethod = "S256";

using Field = std::string oidcParams::*;
struct Param {
  std::string_view name;
  Field value;
};

// The parameters in ascending byte order of their names, the order a form is written in; each
// name occurs once, so writing them in this order is sorting them.
constexpr std::array kParamsInNameOrder{
    Param{"client_id", &oidcParams::client_id},
    Param{"code_challenge", &oidcParams::code_challenge},
    Param{"code_challenge_method", &oidcParams::code_challenge_method},
    Param{"nonce", &oidcParams::nonce},
    Param{"redirect_uri", &oidcParams::redirect_uri},
    Param{"response_mode", &oidcParams::response_mode},
    Param{"response_type", &oidcParams::response_type},
    Param{"scope", &oidcParams::scope},
    Param{"state", &oidcParams::state},
};
static_assert(std::ranges::is_sorted(kParamsInNameOrder, {}, &Param::name));

// Added by settings after the fixed parameters, so that an address without them keeps its
// bytes, and in one order, so that equal settings give equal addresses.
constexpr std::array kStepUpParams{
    Param{"max_age", &oidcParams::max_age},
    Param{"acr_values", &oidcParams::acr_values},
    Param{"prompt", &oidcParams::prompt},
};
constexpr std::array<std::string_view, kStepUpParams.size()> kStepUpNames{
    kStepUpParams[0].name, kStepUpParams[1].name, kStepUpParams[2].name};

void AppendParams(std::string& out, const oidcParams& params) {
  bool first = true;
  for (const Param& param : kParamsInNameOrder) {
    const std::string& value = params.*param.value;
    if (param.value == &oidcParams::nonce && value.empty()) continue;
    if (!first) out.push_back('&');
    first = false;
    text::AppendFormEscaped(out, param.name);
    out.push_back('=');
    text::AppendFormEscaped(out, value);
  }
  for (const Param& param : kStepUpParams) {
    const std::string& value = params.*param.value;
    if (value.empty()) continue;
    out.push_back('&');
    text::AppendFormEscaped(out, param.name);
    out.push_back('=');
    text::AppendFormEscaped(out, value);
  }
}

// Everything of the authorization URL before our parameters: the joined address, "?" and the
// base URL's own query with its "&". Only "?" when the base URL cannot be parsed.
std::string AuthorizationUrlHead(std::string_view base_url) {
  auto base = text::ParseUrl(base_url);
  if (!base) {
    // Nothing to join to; the link still carries the parameters and the login goes on.
    return "?";
  }
  text::Url url = text::JoinUrlPath(*base, kAuthorizationPage);
  url.scheme = text::AsciiLowered(url.scheme);
  // Parameters written after a "#" would never reach the provider, so the fragment goes, and a
  // query of the base URL is kept in front of ours.
  url.fragment.clear();
  url.raw_fragment.clear();
  std::string base_query = std::move(url.raw_query);
  if (!base_query.empty() && !base_query.ends_with('&')) {
    base_query.push_back('&');
  }
  url.raw_query.clear();
  url.force_query = false;
  std::string head = url.String();
  head.push_back('?');
  head += base_query;
  return head;
}

// A query name as a provider reads it: "+" as a blank, escapes decoded; as written when an
// escape is malformed.
std::string DecodedName(std::string_view name) {
  std::string plus_as_blank(name);
  std::ranges::replace(plus_as_blank, '+', ' ');
  return text::PercentDecode(plus_as_blank).value_or(plus_as_blank);
}

}  // namespace

std::optional<std::string> ServiceParameterInQuery(std::string_view base_url,
                                                   std::span<const std::string_view> added) {
  auto base = text::ParseUrl(base_url);
  if (!base) return std::nullopt;
  const auto ours = [added](std::string_view name) {
    const auto same = [name](std::string_view known) {
      return text::EqualsIgnoringAsciiCase(name, known);
    };
    return std::ranges::any_of(kParamsInNameOrder, same, &Param::name) ||
           std::ranges::any_of(added, same);
  };
  std::string_view query = base->raw_query;
  while (!query.empty()) {
    const std::size_t end = std::min(query.find_first_of("&;"), query.size());
    const std::string_view field = query.substr(0, end);
    std::string name = DecodedName(field.substr(0, field.find('=')));
    if (ours(name)) return name;
    query.remove_prefix(std::min(end + 1, query.size()));
  }
  return std::nullopt;
}

std::span<const std::string_view> StepUpParameterNames() { return kStepUpNames; }

bool IsScopeToken(std::string_view token) {
  return !token.empty() && std::ranges::all_of(token, [](char c) {
    return c >= 0x21 && c <= 0x7E && c != '"' && c != '\\';
  });
}

oidcParams BuildOIDCParams(std::string_view client_id, std::string_view redirect_uri,
                           std::string_view state, std::string_view code_challenge) {
  return oidcParams{
      .response_type = std::string(kResponseType),
      .client_id = std::string(client_id),
      .redirect_uri = std::string(redirect_uri),
      .scope = std::string(kDefaultScope),
      .state = std::string(state),
      .response_mode = std::string(kResponseMode),
      .code_challenge = std::string(code_challenge),
      .code_challenge_method = std::string(kChallengeMethod),
  };
}

std::string BuildOIDCRequestURL(std::string_view base_url, const oidcParams& params) {
  // Callers send the same provider address again and again: parsing and joining it once per
  // thread and address, not once per login, leaves the same text.
  thread_local std::string cached_base;
  thread_local std::string cached_head;
  thread_local bool cached = false;
  if (!cached || cached_base != base_url) {
    cached_head = AuthorizationUrlHead(base_url);
    cached_base.assign(base_url);
    cached = true;
  }
  std::string out;
  // Escaping may triple a byte; most values need none, so this is a guess, not a bound.
  std::size_t guess = cached_head.size() + 140;
  for (const Param& param : kParamsInNameOrder) guess += (params.*param.value).size();
  for (const Param& param : kStepUpParams) guess += (params.*param.value).size();
  out.reserve(guess);
  out += cached_head;
  AppendParams(out, params);
  return out;
}

}  // namespace quenlith::oauth
