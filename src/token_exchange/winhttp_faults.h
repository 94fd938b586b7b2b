#pragma once

#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <winhttp.h>

#include "token_exchange/http_hop.h"

// How WinHTTP's error codes and status flags read as the transport faults every platform shares.
namespace quenlith::token_exchange::winhttp {

/// The fault of a failed WinHTTP call. `secure_failure` holds the
/// WINHTTP_CALLBACK_STATUS_FLAG_* bits of a failed certificate check, when one was reported.
TransportFault FaultOf(DWORD code, DWORD secure_failure);

/// A plain text for the codes that have no fault of their own.
std::string CodeText(DWORD code);

}  // namespace quenlith::token_exchange::winhttp
