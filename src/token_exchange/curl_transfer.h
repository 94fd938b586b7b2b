#pragma once

#include <curl/curl.h>

#include <array>
#include <functional>
#include <string>

#include "token_exchange/http_hop.h"

// One hop on a libcurl easy handle: what it holds from Send to completion, how the handle is set
// up for it, and how curl's result reads as an answer or a transport fault. POSIX only.
namespace quenlith::token_exchange::curl {

/// How far the answer has come.
enum class Stage {
  kAwaitingHeader,  ///< no final answer header yet
  kHeaderOnly,      ///< a final answer other than 200; its body is not read
  kReadingBody,     ///< a 200 answer whose body is being read
};

/// One request, from Send to completion.
struct Transfer {
  HopRequest request;
  std::function<void(HopResult)> done;
  curl_slist* headers = nullptr;
  CURL* easy = nullptr;  ///< owned by the sender, which adds and removes it
  Stage stage = Stage::kAwaitingHeader;
  HopAnswer answer;
  std::string connect_address;  ///< of the last connection opened, "ip:port" or "[ip]:port"
  std::array<char, CURL_ERROR_SIZE> error{};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { curl_slist_free_all(headers); }
};

/// Sets `transfer.easy` up for its request: method, body, fields, time limit, roots, proxy, and
/// the callbacks that fill `transfer.answer`. curl follows no redirect and reads no environment.
void Configure(Transfer& transfer, const HopSettings& settings);

/// Whether a transfer that ended with `code` has its answer: a final header other than 200, or
/// a 200 with its whole body.
bool Answered(const Transfer& transfer, CURLcode code);

/// A transport error of `transfer` with `fault`, marked as met while reading the body when it was.
TransportError Fault(const Transfer& transfer, TransportFault fault, std::string detail = {});

/// The transport error of a transfer that ended with `code` and no answer.
TransportError Classify(const Transfer& transfer, CURLcode code);

}  // namespace quenlith::token_exchange::curl
