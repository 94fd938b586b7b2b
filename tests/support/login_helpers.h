#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "support/http_client.h"
#include "support/service_under_test.h"

namespace quenlith::support {

/// Safety bound for one exchange with the service that may wait on a token endpoint, whose own
/// time limit is 10 seconds; with ample room past that limit for a loaded machine.
inline constexpr std::chrono::milliseconds kExchangeBound{30000};

/// Number of characters of a login key (21 random bytes in URL-safe base64).
inline constexpr size_t kStateLength = 28;
/// Number of characters of a code verifier and of its challenge (32 bytes in URL-safe base64).
inline constexpr size_t kVerifierLength = 43;

/// The page the browser sees after a successful code exchange, byte for byte.
inline constexpr std::string_view kSuccessPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"UTF-8\"><title>Authenticated</title></head>\n"
    "<body><p>Authenticated successfully, you can close this window.</p></body>\n"
    "</html>";

/// The S256 code challenge of `verifier`: URL-safe base64 without "=" of its SHA-256 digest,
/// computed with OpenSSL independently of the service.
std::string S256Challenge(std::string_view verifier);

/// `text` form-encoded: ASCII letters, digits and "-._~" kept, a blank as "+", every other byte
/// as "%" and two upper-case hexadecimal digits.
std::string FormEscape(std::string_view text);

/// The name=value pairs of a query or form body, decoded ("+" as a blank), in order. Fails on a
/// malformed percent-escape.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> DecodeForm(
    std::string_view text);

/// The value of the first pair named `name`, if any.
std::optional<std::string> FormValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                                     std::string_view name);

/// `text` HTML-escaped as a redirect anchor carries it ("&amp;", "&lt;", "&gt;", "&#34;", "&#39;").
std::string HtmlEscape(std::string_view text);

/// The messages of the process-logger lines in `log`, without date, time and source location;
/// request lines and partial lines are left out.
std::vector<std::string> LogMessages(std::string_view log);

/// The target of GET /requestOIDC with the parameters that are given (each form-escaped).
std::string RequestOidcTarget(std::optional<std::string_view> url,
                              std::optional<std::string_view> appid,
                              std::optional<std::string_view> host);

/// What /requestOIDC answered on success.
struct LoginStart {
  std::string link;  ///< the `url` member
  std::string uuid;  ///< the `uuid` member
};

/// Parses a success body of exactly {"url":"<prefix>/oidc?uuid=<key>","uuid":"<key>"} with a
/// 28-character key; fails with the body when it has another form.
[[nodiscard]] Result<LoginStart> ParseLoginStart(std::string_view body);

/// The authorization URL the service should build for a page URL ("<idp base>/Tarvesk.aspx"),
/// a client identifier, a redirect URI, a code challenge and a state.
std::string ExpectedAuthorizationUrl(std::string_view page_url, std::string_view client_id,
                                     std::string_view redirect_uri, std::string_view challenge,
                                     std::string_view state);

/// The form body the service should post to the token endpoint.
std::string ExpectedTokenForm(std::string_view client_id, std::string_view code,
                              std::string_view verifier, std::string_view redirect_uri);

/// The service binary, started for login tests, with access to its answers and its output.
class LoginService {
 public:
  /// Makes a fresh service tree for `binary`, starts it with `options` (PORT is added) and waits
  /// until it accepts connections. Fails with the captured output.
  [[nodiscard]] static Result<std::unique_ptr<LoginService>> Start(const std::string& binary,
                                                                   LaunchOptions options = {});

  LoginService(const LoginService&) = delete;
  LoginService& operator=(const LoginService&) = delete;
  ~LoginService();

  uint16_t port() const { return running_.port; }
  /// "http://127.0.0.1:<port>".
  std::string BaseUrl() const;

  /// One GET for `target` on a fresh connection; fails on a transport problem or after `bound`.
  [[nodiscard]] Result<HttpResponse> Get(std::string_view target,
                                         std::chrono::milliseconds bound = kExchangeBound) const;

  /// GET /requestOIDC with the parameters that are given (each form-escaped).
  [[nodiscard]] Result<HttpResponse> RequestOidc(std::optional<std::string_view> url,
                                                 std::optional<std::string_view> appid,
                                                 std::optional<std::string_view> host) const;
  /// RequestOidc that must answer 200 with a well-formed body.
  [[nodiscard]] Result<LoginStart> StartLogin(std::string_view url, std::string_view appid,
                                              std::optional<std::string_view> host) const;
  /// GET /oidc?uuid=<uuid> that must answer 302; returns the Location.
  [[nodiscard]] Result<std::string> AuthorizationUrl(std::string_view uuid) const;
  /// GET /callback with `code` and `state` (and `host` when given).
  [[nodiscard]] Result<HttpResponse> Callback(
      std::string_view code, std::string_view state,
      std::optional<std::string_view> host = std::nullopt) const;
  /// GET /checkStatus?uuid=<uuid>.
  [[nodiscard]] Result<HttpResponse> CheckStatus(std::string_view uuid) const;

  /// Stops the service as Ctrl+C does and waits for its end; its port stays reserved, so
  /// connections to it are refused from then on.
  [[nodiscard]] Result<ExitStatus> Stop() { return running_.process.InterruptAndWait(); }

  /// The log file's content now (empty when it cannot be read).
  std::string Log() const;
  /// Standard output, standard error and the log file, one after the other.
  std::string AllOutput() const;
  /// Waits until the log contains `needle`; returns the log then.
  [[nodiscard]] Result<std::string> WaitForLog(std::string_view needle) const;
  /// Sends a request that only leaves a request line and waits for that line, so every line of
  /// earlier answered requests is in the log; returns the log then.
  [[nodiscard]] Result<std::string> SettledLog();
  /// The size of the settled log: where the lines of the next requests begin. When the log does
  /// not settle, the size now (the test's comparison of the lines then shows what went wrong).
  std::size_t SettledLogSize();

 private:
  LoginService(ServiceDirectory directory, RunningService running, std::string log_path)
      : directory_(std::move(directory)),
        running_(std::move(running)),
        log_path_(std::move(log_path)) {}

  ServiceDirectory directory_;
  RunningService running_;
  std::string log_path_;
  int markers_ = 0;
};

/// One started login attempt, as the browser would see it after following the link.
struct Attempt {
  std::string uuid;
  std::string link;               ///< the link /requestOIDC answered
  std::string authorization_url;  ///< the Location of /oidc
  std::string redirect_uri;       ///< decoded from the authorization URL
  std::string challenge;          ///< the code_challenge of the authorization URL
};

/// Starts a login on `service` and follows its link; fails when an answer has the wrong form.
[[nodiscard]] Result<Attempt> BeginAttempt(const LoginService& service, std::string_view url,
                                           std::string_view appid,
                                           std::optional<std::string_view> host);

}  // namespace quenlith::support
