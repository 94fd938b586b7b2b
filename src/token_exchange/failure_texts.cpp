#include "token_exchange/failure_texts.h"

#include <fmt/format.h>

#include "text/quote.h"

namespace quenlith::token_exchange {
namespace {

constexpr std::string_view kCertificateNotTrusted = "certificate not trusted: ";

std::string FaultReason(const TransportError& error, std::string_view host) {
  switch (error.fault) {
    case TransportFault::kNameNotResolved:
      return fmt::format("name not resolved: {}", host);
    case TransportFault::kConnectionRefused:
      return error.address.empty() ? std::string("connection refused")
                                   : fmt::format("connection refused by {}", error.address);
    case TransportFault::kConnectFailed:
      return fmt::format("cannot connect to {}: {}", error.address.empty() ? host : error.address,
                         error.detail);
    case TransportFault::kConnectionClosed:
      return error.reading_body ? "connection closed before the end of the answer body"
                                : "connection closed before the answer header";
    case TransportFault::kConnectionReset:
      return "connection reset by the server";
    case TransportFault::kTimeLimit:
      return std::string(error.reading_body ? kTimeLimitInBody : kTimeLimitBeforeHeader);
    case TransportFault::kCertificateUnknownAuthority:
      return fmt::format("{}signed by an unknown authority", kCertificateNotTrusted);
    case TransportFault::kCertificateWrongHost:
      return fmt::format("{}not valid for {}", kCertificateNotTrusted, host);
    case TransportFault::kCertificateExpired:
      return fmt::format("{}expired or not yet valid", kCertificateNotTrusted);
    case TransportFault::kCertificateRevoked:
      return fmt::format("{}revoked", kCertificateNotTrusted);
    case TransportFault::kCertificateOther:
      return fmt::format("{}{}", kCertificateNotTrusted, error.detail);
    case TransportFault::kTlsHandshake:
      return error.detail.empty() ? std::string("secure connection failed")
                                  : fmt::format("secure connection failed: {}", error.detail);
    case TransportFault::kMalformedAnswer:
      return "no valid answer header";
    case TransportFault::kUnsupportedProxy:
      return fmt::format("unsupported proxy scheme {}", text::Quote(error.detail));
    case TransportFault::kCanceled:
      return "canceled because the service is stopping";
    case TransportFault::kSenderUnavailable:
      return fmt::format("transport unavailable: {}", error.detail);
    case TransportFault::kOther:
      break;
  }
  return error.detail.empty() ? std::string("transport failure") : error.detail;
}

}  // namespace

std::string SendFailureText(std::string_view method, std::string_view address,
                            std::string_view reason) {
  return fmt::format("{} {}: {}", method, text::Quote(address), reason);
}

std::string TransportReason(const TransportError& error, std::string_view host) {
  std::string reason = FaultReason(error, host);
  if (error.at_proxy) reason.insert(0, "proxy: ");
  return reason;
}

std::string UnsupportedSchemeReason(std::string_view scheme) {
  return fmt::format("unsupported scheme {}", text::Quote(scheme));
}

std::string InvalidPortReason(std::string_view port) {
  return fmt::format("invalid port {}", text::Quote(port));
}

std::string UnreadableLocationReason(std::string_view location, std::string_view why) {
  return fmt::format("redirect to an unreadable location {}: {}", text::Quote(location), why);
}

std::string TooManyRedirectsReason() {
  return fmt::format("stopped after {} redirects", kMaxRedirects);
}

std::string InvalidAddressText(std::string_view address, std::string_view why) {
  return fmt::format("invalid address {}: {}", text::Quote(address), why);
}

}  // namespace quenlith::token_exchange
