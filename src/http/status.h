#pragma once

#include <string_view>

namespace quenlith::http {

/// The status codes the service answers or reads, by name.
namespace status {
inline constexpr int kContinue = 100;
inline constexpr int kOk = 200;
inline constexpr int kMovedPermanently = 301;
inline constexpr int kFound = 302;
inline constexpr int kSeeOther = 303;
inline constexpr int kTemporaryRedirect = 307;
inline constexpr int kPermanentRedirect = 308;
inline constexpr int kBadRequest = 400;
inline constexpr int kUnauthorized = 401;
inline constexpr int kForbidden = 403;
inline constexpr int kNotFound = 404;
inline constexpr int kMethodNotAllowed = 405;
inline constexpr int kInternalServerError = 500;
inline constexpr int kBadGateway = 502;
}  // namespace status

/// The standard reason phrase of an HTTP status ("Moved Permanently" for 301), or empty for a
/// status without one.
std::string_view ReasonPhrase(int status);

}  // namespace quenlith::http
