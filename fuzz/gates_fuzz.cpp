// The gate settings and their matchers on arbitrary input: a list of entries, then after a NUL
// a url (or peer address) to match. Never a crash; every provider entry allows its own address,
// and anything allowed is an absolute http or https address without user information, or a
// readable IP address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gates/allowed_callers.h"
#include "gates/allowed_providers.h"
#include "text/ascii.h"
#include "text/blank_separated.h"
#include "text/ip_address.h"
#include "text/url.h"

namespace {

using quenlith::gates::CallerAllowed;
using quenlith::gates::ParseAllowedCallers;
using quenlith::gates::ParseAllowedProviders;
using quenlith::gates::ProviderAllowed;
using quenlith::text::SplitBlankSeparated;

void CheckProviders(std::string_view list, std::string_view url) {
  const auto allowed = ParseAllowedProviders(list);
  if (!allowed) {
    (void)ProviderAllowed({}, url);
    return;
  }
  for (const auto& entry : *allowed) {
    if (entry.scheme != "http" && entry.scheme != "https") std::abort();
    if (entry.host.empty() || entry.host != quenlith::text::AsciiLowered(entry.host)) std::abort();
    if (entry.path_prefix.ends_with('/')) std::abort();
  }
  for (const std::string_view word : SplitBlankSeparated(list)) {
    if (!ProviderAllowed(*allowed, word)) std::abort();
  }
  if (ProviderAllowed(*allowed, url)) {
    const auto parsed = quenlith::text::ParseUrl(url);
    if (!parsed || parsed->user) std::abort();
    const std::string scheme = quenlith::text::AsciiLowered(parsed->scheme);
    if (scheme != "http" && scheme != "https") std::abort();
  }
}

void CheckCallers(std::string_view list, std::string_view peer) {
  const auto allowed = ParseAllowedCallers(list);
  if (!allowed) return;
  if (allowed->empty()) std::abort();
  if (CallerAllowed(*allowed, peer) && !quenlith::text::ParseIp(peer)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view list = input.substr(0, nul);
  const std::string_view subject = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  CheckProviders(list, subject);
  CheckCallers(list, subject);
  return 0;
}
