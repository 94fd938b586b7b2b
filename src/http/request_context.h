#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/json_writer.h"
#include "http/query_parser.h"

namespace quenlith::http {

/// The content type of every JSON answer.
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
/// The content type of every HTML page.
inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

struct HeaderField {
  std::string name;
  std::string value;
};

/// What a handler sees of one request.
struct Request {
  std::string method;
  std::string target;     // the request target as received
  std::string path;       // the target's path, percent-decoded, without the query
  std::string raw_query;  // the text after the first "?", or empty
  std::vector<HeaderField> headers;
  std::string peer_address;  // IP address of the connection's peer, empty when unknown
  int version = 11;          // 10 for HTTP/1.0, 11 for HTTP/1.1

  /// Value of the first header field named `name` (letter case ignored), or empty.
  std::string_view Header(std::string_view name) const;
};

/// The answer being built. Status and fields go out with the body when the handler is done.
struct Response {
  int status = 200;
  std::string content_type;  // empty: no Content-Type field
  std::string location;      // empty: no Location field
  std::string body;
  bool send_body = true;  // false: fields (and the body's length) only, as for HEAD
};

/// Completes a deferred answer. Calling it (from any thread) hands the answer to the server;
/// dropping it without a call completes the answer too, so a request can never hang.
class Completion {
 public:
  Completion() = default;
  explicit Completion(std::function<void()> finish) : finish_(std::move(finish)) {}
  Completion(Completion&& other) noexcept : finish_(std::exchange(other.finish_, nullptr)) {}
  Completion& operator=(Completion&& other) noexcept {
    if (this != &other) {
      (*this)();
      finish_ = std::exchange(other.finish_, nullptr);
    }
    return *this;
  }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() { (*this)(); }

  void operator()() {
    if (auto finish = std::exchange(finish_, nullptr)) {
      finish();
    }
  }

 private:
  std::function<void()> finish_;
};

/// The per-request object a handler receives. Used by one thread at a time.
class RequestContext {
 public:
  explicit RequestContext(Request request) : request_(std::move(request)) {}

  const Request& request() const { return request_; }
  Response& response() { return response_; }
  const Response& response() const { return response_; }

  /// First value of the query parameter `name`, or empty (absent and empty are alike).
  /// The query is parsed at the first call and kept.
  std::string_view Query(std::string_view name);

  /// Records the answer's status without writing a body.
  void SetStatus(int status) { response_.status = status; }

  /// JSON answer: members sorted by name, compact.
  void Json(int status, const JsonObject& object);

  /// Error answer: {"error":message}.
  void ErrorAnswer(int status, std::string_view message);

  /// Redirect answer; a target without scheme and host is resolved against the request path.
  void Redirect(int status, std::string_view target);

  /// Data answer: the bytes as they are, with the content type given.
  void Data(int status, std::string_view content_type, std::string body);

  /// Not-found answer: 404, text/plain, "404 page not found".
  void NotFound();

  /// Tells the server the answer comes later, from another thread. Write the answer through
  /// this context, then call the completion.
  Completion Defer();
  bool deferred() const { return deferred_; }

  /// Set by the server before the handler runs: what a completion does.
  void SetResumer(std::function<void()> resume) { resume_ = std::move(resume); }

 private:
  Request request_;
  Response response_;
  std::optional<QueryValues> query_;
  bool deferred_ = false;
  std::function<void()> resume_;
};

}  // namespace quenlith::http
