// One hop on a libcurl easy handle: its set-up, the callbacks that read the answer, and the
// sorting of curl's result into the faults every platform shares.
#include "token_exchange/curl_transfer.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "http/status.h"
#include "text/ascii.h"
#include "text/system_reason.h"

namespace quenlith::token_exchange::curl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "quenlith/1.0";
constexpr int kFirstInterimStatus = http::status::kContinue;
constexpr int kFirstFinalStatus = http::status::kOk;

std::string FormatSocketAddress(const sockaddr* address) {
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &v4->sin_addr, buffer.data(), buffer.size()) == nullptr) return {};
    return fmt::format("{}:{}", buffer.data(), ntohs(v4->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, buffer.data(), buffer.size()) == nullptr) return {};
    return fmt::format("[{}]:{}", buffer.data(), ntohs(v6->sin6_port));
  }
  return {};
}

// A system error's text, starting lower-case like every other reason.
std::string SystemReason(int code) {
  return text::SystemReason(std::generic_category().message(code));
}

std::string CurlText(const Transfer& hop, CURLcode code) {
  if (hop.error[0] != '\0') return std::string(hop.error.data());
  return curl_easy_strerror(code);
}

TransportError CertificateError(const Transfer& hop) {
  long result = X509_V_OK;  // NOLINT(google-runtime-int): curl's type
  curl_easy_getinfo(hop.easy, CURLINFO_SSL_VERIFYRESULT, &result);
  // curl checks the host name itself once the chain has verified, and says so only in its text.
  constexpr std::string_view kCurlHostMismatch = "target host name";
  if (std::string_view(hop.error.data()).find(kCurlHostMismatch) != std::string_view::npos) {
    result = X509_V_ERR_HOSTNAME_MISMATCH;
  }
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Fault(hop, TransportFault::kCertificateWrongHost);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Fault(hop, TransportFault::kCertificateExpired);
    case X509_V_ERR_CERT_REVOKED:
      return Fault(hop, TransportFault::kCertificateRevoked);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return Fault(hop, TransportFault::kCertificateUnknownAuthority);
    default:
      return Fault(hop, TransportFault::kCertificateOther,
                   X509_verify_cert_error_string(static_cast<int>(result)));
  }
}

// Sees every header line of every answer, interim ones included. Once the final header is
// complete it decides: a 200 (or an error answer asked for) goes on to its body; any other
// status ends the transfer at once.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (hop.stage != Stage::kAwaitingHeader) return length;  // trailers after a 200 body

  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  HopAnswer& answer = hop.answer;
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    const std::string_view version = line.substr(0, space);
    std::string_view status = space == std::string_view::npos ? "" : line.substr(space);
    while (status.starts_with(' ')) status.remove_prefix(1);
    const std::string_view code = status.substr(0, status.find(' '));
    answer.status = 0;
    constexpr std::size_t kCodeDigits = 3;
    if (code.size() == kCodeDigits && std::ranges::all_of(code, text::IsAsciiDigit)) {
      for (const char c : code) answer.status = answer.status * 10 + (c - '0');
    }
    // HTTP/1.x carries the reason phrase, kept as sent; later versions carry none.
    answer.status_text.reset();
    if (version.starts_with("HTTP/1")) answer.status_text = std::string(status);
    answer.location.reset();
    answer.cache_control.clear();
    return length;
  }

  if (line.empty()) {
    if (answer.status >= kFirstInterimStatus && answer.status < kFirstFinalStatus) {
      return length;  // an interim answer; the real one follows
    }
    const std::optional<std::size_t> wanted = BodyToRead(hop.request, answer.status);
    if (!wanted) {
      hop.stage = Stage::kHeaderOnly;
      return 0;  // ends the transfer: this body is not wanted
    }
    hop.request.body_limit = *wanted;
    hop.stage = Stage::kReadingBody;
    return length;
  }

  constexpr std::string_view kLocation = "location:";
  if (!answer.location && text::StartsWithIgnoringAsciiCase(line, kLocation)) {
    answer.location = std::string(text::TrimSpacesAndTabs(line.substr(kLocation.size())));
  }
  constexpr std::string_view kCacheControl = "cache-control:";
  if (text::StartsWithIgnoringAsciiCase(line, kCacheControl)) {
    if (!answer.cache_control.empty()) answer.cache_control += ", ";
    answer.cache_control += text::TrimSpacesAndTabs(line.substr(kCacheControl.size()));
  }
  return length;
}

// Keeps what the caller asked for of the body; the rest is counted out and dropped.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  HopAnswer& answer = hop.answer;
  const std::size_t room =
      hop.request.body_limit - std::min(hop.request.body_limit, answer.body.size());
  answer.body.append(data, std::min(room, length));
  if (length > room && hop.request.body_limit > 0) answer.body_truncated = true;
  return length;
}

// Notes the address each connection goes to, so that a refused connection can name it.
curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& hop = *static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) hop.connect_address = FormatSocketAddress(&address->addr);
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

TransportError Fault(const Transfer& hop, TransportFault fault, std::string detail) {
  return TransportError{.fault = fault,
                        .reading_body = hop.stage == Stage::kReadingBody,
                        .at_proxy = false,
                        .address = hop.connect_address,
                        .detail = std::move(detail)};
}

bool Answered(const Transfer& hop, CURLcode code) {
  return hop.stage == Stage::kHeaderOnly || (hop.stage == Stage::kReadingBody && code == CURLE_OK);
}

TransportError Classify(const Transfer& hop, CURLcode code) {
  long os_error = 0;  // NOLINT(google-runtime-int): curl's type
  curl_easy_getinfo(hop.easy, CURLINFO_OS_ERRNO, &os_error);
  const bool proxied = hop.request.proxy.has_value();
  switch (code) {
    case CURLE_OK:  // the transfer ended after interim answers only
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return Fault(hop, TransportFault::kConnectionClosed);
    case CURLE_OPERATION_TIMEDOUT:
      return Fault(hop, TransportFault::kTimeLimit);
    case CURLE_COULDNT_RESOLVE_HOST:
      return Fault(hop, TransportFault::kNameNotResolved);
    case CURLE_COULDNT_RESOLVE_PROXY: {
      TransportError error = Fault(hop, TransportFault::kNameNotResolved);
      error.at_proxy = true;
      return error;
    }
    case CURLE_COULDNT_CONNECT: {
      TransportError error = os_error == ECONNREFUSED
                                 ? Fault(hop, TransportFault::kConnectionRefused)
                                 : Fault(hop, TransportFault::kConnectFailed,
                                         os_error != 0 ? SystemReason(static_cast<int>(os_error))
                                                       : CurlText(hop, code));
      // With a proxy, the only connection curl opens is the one to the proxy.
      error.at_proxy = proxied;
      return error;
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return CertificateError(hop);
    case CURLE_SSL_CONNECT_ERROR:
      return Fault(hop, TransportFault::kTlsHandshake, CurlText(hop, code));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Fault(hop, TransportFault::kMalformedAnswer);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (os_error == ECONNRESET) return Fault(hop, TransportFault::kConnectionReset);
      break;
    default:
      break;
  }
  return Fault(hop, TransportFault::kOther, CurlText(hop, code));
}

void Configure(Transfer& hop, const HopSettings& settings) {
  CURL* easy = hop.easy;
  const HopRequest& request = hop.request;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.error.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");

  if (request.with_body && !request.content_type.empty()) {
    hop.headers = curl_slist_append(hop.headers, ("Content-Type: " + request.content_type).c_str());
  }
  if (!request.authorization.empty()) {
    hop.headers =
        curl_slist_append(hop.headers, ("Authorization: " + request.authorization).c_str());
  }
  // curl would otherwise wait for "100 Continue" before sending a large body, and announce an
  // "Accept" that the exchange has no use for.
  hop.headers = curl_slist_append(hop.headers, "Expect:");
  hop.headers = curl_slist_append(hop.headers, "Accept:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hop.headers);

  if (request.with_body) {
    // Never a null pointer: curl would then read the body from standard input.
    static constexpr char kNoBody[] = "";
    const std::size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body ? request.body->data() : kNoBody);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }

  if (request.deadline != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(request.deadline - Clock::now());
    // 0 would mean no limit to curl: a deadline already gone gets the smallest one instead.
    const long timeout_ms = std::max<long>(1, static_cast<long>(left.count()));  // NOLINT
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  }

  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, settings.ca_file.c_str());
  }
  if (!settings.ca_directory.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, settings.ca_directory.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, settings.ca_directory.c_str());
  }

  // The proxy was chosen above this layer; curl must not consult the environment on its own,
  // so both settings are always given.
  curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy ? request.proxy->address.c_str() : "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, request.proxy ? "" : "*");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

}  // namespace quenlith::token_exchange::curl
