/*
 * Starts a service process and drives its login endpoints over HTTP, and also builds the strings
 * its answers are expected to match. Each endpoint method composes an escaped target and passes it
 * to Get, which opens one connection per request. BeginAttempt chains the steps: StartLogin yields
 * the key, AuthorizationUrl follows it to the redirect, and DecodeForm with FormValue takes the
 * redirect's query apart. The log methods read the file whose path Start worked out at launch, and
 * SettledLog must run before a test relies on earlier requests having been logged.
 */
#include "support/login_helpers.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <regex>
#include <string>

#include "support/temp_dir.h"
#include "text/ascii.h"

namespace quenlith::support {

namespace {

using std::chrono::milliseconds;

constexpr int kHexBase = 16;
constexpr unsigned kLowNibble = 0x0F;
constexpr unsigned kNibbleBits = 4;
constexpr int kStatusOk = 200;
constexpr int kStatusFound = 302;

// The bytes FormEscape copies unchanged. A blank is not among them, because it has its own form,
// "+".
bool IsUnreserved(char c) {
  return text::IsAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Undoes the escaping of one name or value, which must already be cut out of its pair: a "%26"
// decoded before splitting would look like a separator.
Result<std::string> DecodeComponent(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%') {
      // Both digits must lie inside the text, so an escape cut short fails like one with wrong
      // digits. In "%4" the test is 0 + 2 < 2, which is false and gives -1; in "%41" it is 0 + 2 <
      // 3, and 4 * 16 + 1 = 65 gives "A".
      const int high = i + 2 < text.size() ? text::HexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? text::HexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        return Fail("bad escape in " + std::string(text));
      }
      decoded += static_cast<char>(high * kHexBase + low);
      // Skips the two digits; the loop's own increment then passes the last of the three
      // characters.
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

std::string Describe(const HttpResponse& answer) { return answer.raw_head + answer.body; }

}  // namespace

std::string S256Challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  // Standard base64 first, then the URL-safe alphabet without padding.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  // The 32 digest bytes become 44 characters, the last one "=" padding, and a closing NUL fills
  // the 45th place of the array. The returned length leaves out the NUL, and dropping the padding
  // below leaves 43 characters.
  const int length = EVP_EncodeBlock(encoded.data(), digest.data(), SHA256_DIGEST_LENGTH);
  std::string text(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(length));
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string FormEscape(std::string_view text) {
  std::string escaped;
  // The loop variable is unsigned so that bytes from 0x80 up shift to a digit index of 8 to 15; as
  // a negative char they would index before the table.
  for (unsigned char c : text) {
    if (IsUnreserved(static_cast<char>(c))) {
      escaped += static_cast<char>(c);
    } else if (c == ' ') {
      escaped += '+';
    } else {
      escaped += '%';
      // High half first: "/" is 0x2F, so the indexes are 2 and 15 and the result is "%2F".
      escaped += text::kUpperHexDigits[c >> kNibbleBits];
      escaped += text::kUpperHexDigits[c & kLowNibble];
    }
  }
  return escaped;
}

// Splits at "&" and then at the first "=" before decoding, so escaped separators stay part of the
// data. "a=1&b" gives (a, 1) and (b, empty), and "a=b=c" gives the value "b=c". A trailing "&"
// adds no pair, but an empty piece between two "&" adds one with empty name and value.
Result<std::vector<std::pair<std::string, std::string>>> DecodeForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const size_t end = text.find('&');
    const std::string_view pair = text.substr(0, end);
    const size_t equals = pair.find('=');
    auto name = DecodeComponent(pair.substr(0, equals));
    auto value = DecodeComponent(equals == std::string_view::npos ? std::string_view()
                                                                  : pair.substr(equals + 1));
    if (!name || !value) {
      // By now `text` has lost the pairs already decoded, so the message begins at the faulty
      // pair.
      return Fail("malformed form: " + std::string(text));
    }
    pairs.emplace_back(std::move(*name), std::move(*value));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return pairs;
}

std::optional<std::string> FormValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                                     std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Works in a single pass over the input, so the "&" that starts an inserted entity is not escaped
// again.
std::string HtmlEscape(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Only lines ended by a newline are looked at, so a last line still being written is skipped. A
// line must match the whole pattern, which is what drops request lines.
std::vector<std::string> LogMessages(std::string_view log) {
  static const std::regex kLine(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [A-Za-z0-9_.+-]+\.(cpp|h|hpp|ipp):\d+: (.*)$)");
  std::vector<std::string> messages;
  size_t start = 0;
  for (size_t end = log.find('\n'); end != std::string_view::npos; end = log.find('\n', start)) {
    const std::string line(log.substr(start, end - start));
    start = end + 1;
    std::smatch match;
    if (std::regex_match(line, match, kLine)) {
      // Group 1 is the source file's extension; the message is group 2.
      messages.push_back(match[2]);
    }
  }
  return messages;
}

Result<LoginStart> ParseLoginStart(std::string_view body) {
  // The back-reference \2 makes the `uuid` member repeat the key inside the link, so an answer
  // with two different keys is rejected.
  static const std::regex kBody(
      R"re(^\{"url":"(.*)/oidc\?uuid=([A-Za-z0-9_-]{28})","uuid":"\2"\}$)re");
  const std::string text(body);
  std::smatch match;
  if (!std::regex_match(text, match, kBody)) {
    return Fail("not a login start answer: " + text);
  }
  return LoginStart{.link = std::string(match[1]) + "/oidc?uuid=" + std::string(match[2]),
                    .uuid = match[2]};
}

// The parameters stand in alphabetical order, so the result can be compared as a whole string.
// `challenge` and `state` are inserted as they are and must need no escaping, while the client
// identifier and redirect URI are escaped here.
std::string ExpectedAuthorizationUrl(std::string_view page_url, std::string_view client_id,
                                     std::string_view redirect_uri, std::string_view challenge,
                                     std::string_view state) {
  return std::string(page_url) + "?client_id=" + FormEscape(client_id) +
         "&code_challenge=" + std::string(challenge) +
         "&code_challenge_method=S256&redirect_uri=" + FormEscape(redirect_uri) +
         "&response_mode=query&response_type=code&scope=read+write&state=" + std::string(state);
}

std::string ExpectedTokenForm(std::string_view client_id, std::string_view code,
                              std::string_view verifier, std::string_view redirect_uri) {
  return "client_id=" + FormEscape(client_id) + "&code=" + FormEscape(code) +
         "&code_verifier=" + FormEscape(verifier) +
         "&grant_type=authorization_code&redirect_uri=" + FormEscape(redirect_uri);
}

Result<std::unique_ptr<LoginService>> LoginService::Start(const std::string& binary,
                                                          LaunchOptions options) {
  auto directory = ServiceDirectory::Create(binary);
  if (!directory) {
    return std::unexpected(directory.error());
  }
  std::string log_path = directory->LogFilePath();
  // The path must be worked out before `options` is moved into StartServing. A relative LOG_FILE
  // is resolved beside the binary, and if the name occurs twice the last one counts.
  for (const auto& [name, value] : options.environment) {
    if (name == "LOG_FILE") {
      log_path = value.starts_with('/') ? value : directory->PathBesideBinary(value);
    }
  }
  auto running = StartServing(*directory, std::move(options));
  if (!running) {
    return std::unexpected(running.error());
  }
  return std::unique_ptr<LoginService>(
      new LoginService(std::move(*directory), std::move(*running), std::move(log_path)));
}

// The process is stopped in the body, before the members go, so the service tree held by
// `directory_` outlives it.
LoginService::~LoginService() {
  // A clean stop leaves the output complete; the result matters to no test here.
  [[maybe_unused]] auto stopped = running_.process.InterruptAndWait();
}

std::string LoginService::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }

// `target` goes into the request line unchanged, so callers escape its parts first. `bound` limits
// only the reading of the answer; connecting keeps its own default bound.
Result<HttpResponse> LoginService::Get(std::string_view target, milliseconds bound) const {
  auto connection = HttpConnection::Connect("127.0.0.1", port());
  if (!connection) {
    return std::unexpected(connection.error());
  }
  const std::string request = "GET " + std::string(target) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                              "\r\nConnection: close\r\n\r\n";
  if (auto sent = connection->Send(request); !sent) {
    return std::unexpected(sent.error());
  }
  return connection->ReadResponse(BodyRule::kFromHeaders, bound);
}

std::string RequestOidcTarget(std::optional<std::string_view> url,
                              std::optional<std::string_view> appid,
                              std::optional<std::string_view> host) {
  std::string query;
  auto add = [&query](std::string_view name, std::optional<std::string_view> value) {
    // An absent parameter is left out entirely, while an empty one is sent as "name=". With url "a
    // b" and host "h" but no appid, the target is "/requestOIDC?url=a+b&host=h".
    if (!value) return;
    query += (query.empty() ? "?" : "&") + std::string(name) + "=" + FormEscape(*value);
  };
  add("url", url);
  add("appid", appid);
  add("host", host);
  return "/requestOIDC" + query;
}

Result<HttpResponse> LoginService::RequestOidc(std::optional<std::string_view> url,
                                               std::optional<std::string_view> appid,
                                               std::optional<std::string_view> host) const {
  return Get(RequestOidcTarget(url, appid, host));
}

Result<LoginStart> LoginService::StartLogin(std::string_view url, std::string_view appid,
                                            std::optional<std::string_view> host) const {
  auto answer = RequestOidc(url, appid, host);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  if (answer->status != kStatusOk) {
    return Fail("/requestOIDC did not answer 200:\n" + Describe(*answer));
  }
  return ParseLoginStart(answer->body);
}

Result<std::string> LoginService::AuthorizationUrl(std::string_view uuid) const {
  auto answer = Get("/oidc?uuid=" + FormEscape(uuid));
  if (!answer) {
    return std::unexpected(answer.error());
  }
  auto location = answer->Header("Location");
  // The status and the header are both required, so the dereference below always has a value.
  if (answer->status != kStatusFound || !location) {
    return Fail("/oidc did not redirect:\n" + Describe(*answer));
  }
  return *location;
}

Result<HttpResponse> LoginService::Callback(std::string_view code, std::string_view state,
                                            std::optional<std::string_view> host) const {
  std::string target = "/callback?code=" + FormEscape(code) + "&state=" + FormEscape(state);
  if (host) {
    target += "&host=" + FormEscape(*host);
  }
  return Get(target);
}

Result<HttpResponse> LoginService::CheckStatus(std::string_view uuid) const {
  return Get("/checkStatus?uuid=" + FormEscape(uuid));
}

std::string LoginService::Log() const {
  auto content = ReadWholeFile(log_path_);
  return content ? *content : std::string();
}

std::string LoginService::AllOutput() const {
  return running_.process.Stdout() + running_.process.Stderr() + Log();
}

Result<std::string> LoginService::WaitForLog(std::string_view needle) const {
  return WaitForLogText(log_path_, needle);
}

// Each call uses a new number, so the wait cannot be satisfied by the line of an earlier marker.
Result<std::string> LoginService::SettledLog() {
  const std::string path = "/login-log-marker-" + std::to_string(++markers_);
  auto answer = Get(path);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  // The request line quotes the path, so the closing quote keeps marker 1 apart from 10.
  return WaitForLog("\"" + path + "\"");
}

std::size_t LoginService::SettledLogSize() {
  auto log = SettledLog();
  return log ? log->size() : Log().size();
}

Result<Attempt> BeginAttempt(const LoginService& service, std::string_view url,
                             std::string_view appid, std::optional<std::string_view> host) {
  auto start = service.StartLogin(url, appid, host);
  if (!start) {
    return std::unexpected(start.error());
  }
  auto location = service.AuthorizationUrl(start->uuid);
  if (!location) {
    return std::unexpected(location.error());
  }
  const size_t query_at = location->find('?');
  if (query_at == std::string::npos) {
    return Fail("authorization URL without query: " + *location);
  }
  auto query = DecodeForm(std::string_view(*location).substr(query_at + 1));
  if (!query) {
    return std::unexpected(query.error());
  }
  // A redirect lacking either parameter does not fail here; the field is left empty for the test
  // to notice.
  return Attempt{.uuid = start->uuid,
                 .link = start->link,
                 .authorization_url = *location,
                 .redirect_uri = FormValue(*query, "redirect_uri").value_or(""),
                 .challenge = FormValue(*query, "code_challenge").value_or("")};
}

}  // namespace quenlith::support
