/*
 * Wraps the WinHTTP steps of a hop: opening the session, setting up a request and reading the
 * answer's header. Handles are passed in and stay the caller's, as does the session OpenSession
 * returns. ConfigureRequest belongs before the request is sent, ArmTimeouts before the calls it is
 * to limit, and the two text queries after the answer's header has been received.
 */
#include "token_exchange/winhttp_calls.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <string_view>

#include "platform/windows_text.h"

namespace quenlith::token_exchange::winhttp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr wchar_t kUserAgent[] = L"quenlith/1.0";

}  // namespace

// WINHTTP_FLAG_ASYNC makes operations on the session's requests report their end through the
// status callback. Without a proxy the access type is NO_PROXY, so the machine's own proxy
// settings are not used.
HINTERNET OpenSession(const std::wstring& proxy) {
  return proxy.empty()
             ? ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
             : ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
}

std::optional<std::string> QueryText(HINTERNET request, DWORD query) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  // The first call passes no buffer and is meant to fail, leaving the needed size in bytes;
  // another error, such as a missing field, means there is no text.
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                            WINHTTP_NO_HEADER_INDEX) == 0) {
    return std::nullopt;
  }
  // On success `size` is the byte count without the final null: "no-store" first asks for 18
  // bytes, then reports 16, which leaves 8 characters.
  text.resize(size / sizeof(wchar_t));
  return platform::windows::Narrow(text);
}

std::optional<std::string> StatusText(HINTERNET request, DWORD status) {
  const auto raw = QueryText(request, WINHTTP_QUERY_RAW_HEADERS_CRLF);
  if (!raw) return std::nullopt;
  // "HTTP/1.1 404 Not Found" gives "404 Not Found"; a line without a blank gives the bare status
  // number.
  const std::string_view first_line = std::string_view(*raw).substr(0, raw->find("\r\n"));
  if (!first_line.starts_with("HTTP/1")) return std::nullopt;
  const auto space = first_line.find(' ');
  if (space == std::string_view::npos) return std::to_string(status);
  return std::string(first_line.substr(space + 1));
}

// WinHTTP's own limits apply per call and do not bound the wait for the answer's header: give
// each call what is left of the whole hop. False when nothing is left.
bool ArmTimeouts(HINTERNET request, Clock::time_point deadline) {
  DWORD left = INFINITE;
  if (deadline != Clock::time_point::max()) {
    // Rounded up so that 0.4 ms left becomes 1 and not 0, which WinHttpSetTimeouts takes as no
    // limit.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return false;
    left = static_cast<DWORD>(std::min<long long>(remaining.count(), INT_MAX));
  }
  // Without a deadline `left` is INFINITE, which does not fit a positive int, so these limits
  // become INT_MAX while the option below gets INFINITE itself.
  const int limit = static_cast<int>(std::min<DWORD>(left, INT_MAX));
  ::WinHttpSetTimeouts(request, limit, limit, limit, limit);
  ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left);
  return true;
}

void ConfigureRequest(HINTERNET request, const std::optional<text::UrlUserInfo>& proxy_user) {
  // A redirect has to come back as an ordinary answer, or RedirectingTokenClient could not apply
  // its origin and https checks to it.
  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
  DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS |
                   WINHTTP_DISABLE_AUTHENTICATION | WINHTTP_DISABLE_KEEP_ALIVE;
  ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
  if (proxy_user) {
    const std::wstring user = platform::windows::Widen(proxy_user->username);
    const std::wstring password = platform::windows::Widen(proxy_user->password);
    ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                       static_cast<DWORD>(user.size()));
    ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD,
                       const_cast<wchar_t*>(password.c_str()), static_cast<DWORD>(password.size()));
  }
}

}  // namespace quenlith::token_exchange::winhttp
