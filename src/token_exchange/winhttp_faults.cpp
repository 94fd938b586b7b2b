/*
 * Sorts WinHTTP error codes into the shared transport faults. FaultOf maps the code and, for
 * certificate errors, lets CertificateFault refine it with the reported flags; codes it has no
 * case for become kOther, and CodeText words those. Both work from their arguments alone and keep
 * no state.
 */
#include "token_exchange/winhttp_faults.h"

#include <fmt/format.h>

#include <string>

namespace quenlith::token_exchange::winhttp {
namespace {

// Either the code or a flag is enough, and the first match wins: a certificate that is both
// expired and for another host reads as kCertificateWrongHost. ERROR_WINHTTP_SECURE_FAILURE
// matches no code here, so for it the flags alone decide.
TransportFault CertificateFault(DWORD code, DWORD flags) {
  if (code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
      (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) != 0) {
    return TransportFault::kCertificateWrongHost;
  }
  if (code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID ||
      (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) != 0) {
    return TransportFault::kCertificateExpired;
  }
  if (code == ERROR_WINHTTP_SECURE_INVALID_CA ||
      (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) != 0) {
    return TransportFault::kCertificateUnknownAuthority;
  }
  if (code == ERROR_WINHTTP_SECURE_CERT_REVOKED ||
      (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) != 0) {
    return TransportFault::kCertificateRevoked;
  }
  // Reached when neither code nor flags name a cause above, as with
  // ERROR_WINHTTP_SECURE_INVALID_CERT and no flags.
  return TransportFault::kTlsHandshake;
}

}  // namespace

TransportFault FaultOf(DWORD code, DWORD secure_failure) {
  // A socket's own time-out, passed through by some WinHTTP builds.
  constexpr DWORD kSocketTimedOut = 10060;
  switch (code) {
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return TransportFault::kCanceled;
    case ERROR_WINHTTP_TIMEOUT:
    case kSocketTimedOut:
      return TransportFault::kTimeLimit;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return TransportFault::kNameNotResolved;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return TransportFault::kConnectionRefused;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return TransportFault::kConnectionClosed;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return TransportFault::kMalformedAnswer;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return CertificateFault(code, secure_failure);
    // Goes straight to the handshake fault, whatever flags were reported.
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return TransportFault::kTlsHandshake;
    // The codes in CodeText's table end here, so a code given its own case above no longer needs a
    // text there.
    default:
      return TransportFault::kOther;
  }
}

// Wine has no message texts for WinHTTP's codes, hence a table of our own.
std::string CodeText(DWORD code) {
  switch (code) {
    // clang-format off
    case ERROR_WINHTTP_OUT_OF_HANDLES: return "out of handles";
    case ERROR_WINHTTP_INTERNAL_ERROR: return "internal error";
    case ERROR_WINHTTP_INVALID_URL: return "invalid URL";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "unrecognized scheme";
    case ERROR_WINHTTP_SHUTDOWN: return "client is shutting down";
    case ERROR_WINHTTP_LOGIN_FAILURE: return "login failure";
    case ERROR_WINHTTP_RESEND_REQUEST: return "request must be resent";
    case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED: return "too many headers";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "header too large";
    // clang-format on
    default:
      // Keeps the number for codes outside the table: 5 gives "winhttp error 5".
      return fmt::format("winhttp error {}", code);
  }
}

}  // namespace quenlith::token_exchange::winhttp
