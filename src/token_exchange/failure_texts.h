#pragma once

#include <string>
#include <string_view>

#include "token_exchange/http_hop.h"

// Every reason a token exchange can fail with, worded once for all platforms.
namespace quenlith::token_exchange {

/// The most redirects an exchange follows.
inline constexpr int kMaxRedirects = 10;

/// "<Method> \"<address>\": <reason>": the text of a failed send, with the method as a word
/// ("Post", "Get").
std::string SendFailureText(std::string_view method, std::string_view address,
                            std::string_view reason);

/// The reason of a transport error. `host` is the name the hop was to reach (the proxy's when
/// the error was met on the way to the proxy).
std::string TransportReason(const TransportError& error, std::string_view host);

/// Reasons found before anything is sent, or between two hops.
std::string UnsupportedSchemeReason(std::string_view scheme);
std::string InvalidPortReason(std::string_view port);
std::string UnreadableLocationReason(std::string_view location, std::string_view why);
std::string TooManyRedirectsReason();
std::string InvalidAddressText(std::string_view address, std::string_view why);
inline constexpr std::string_view kNoHostReason = "no host in the address";
// Redirects refused because following them would expose the form or turn text into credentials.
inline constexpr std::string_view kRedirectToPlainHttpReason =
    "redirect from https to http refused";
inline constexpr std::string_view kRedirectFormToOtherOriginReason =
    "redirect that repeats the form to another origin refused";
inline constexpr std::string_view kRedirectWithUserInfoReason =
    "redirect to an address with user information refused";
inline constexpr std::string_view kTimeLimitBeforeHeader =
    "time limit reached before the answer header";
inline constexpr std::string_view kTimeLimitInBody =
    "time limit reached while reading the answer body";

}  // namespace quenlith::token_exchange
