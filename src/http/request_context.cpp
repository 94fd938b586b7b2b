#include "http/request_context.h"

#include "http/redirect.h"
#include "http/status.h"
#include "text/ascii.h"

namespace quenlith::http {
namespace {

constexpr std::string_view kTextContentType = "text/plain";
constexpr std::string_view kNotFoundBody = "404 page not found";

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  for (const HeaderField& field : headers) {
    if (text::EqualsIgnoringAsciiCase(field.name, name)) {
      return field.value;
    }
  }
  return {};
}

std::string_view RequestContext::Query(std::string_view name) {
  if (!query_) {
    query_ = ParseQuery(request_.raw_query);
  }
  return query_->First(name).value_or(std::string_view());
}

void RequestContext::Json(int status, const JsonObject& object) {
  Data(status, kJsonContentType, WriteJson(object));
}

void RequestContext::ErrorAnswer(int status, std::string_view message) {
  Json(status, JsonObject{{"error", std::string(message)}});
}

void RequestContext::Redirect(int status, std::string_view target) {
  const std::string resolved = ResolveRedirectTarget(target, request_.path);
  const bool is_get = request_.method == "GET";
  const bool is_head = request_.method == "HEAD";
  response_.status = status;
  response_.location = HexEscapeNonAscii(resolved);
  response_.content_type = (is_get || is_head) ? std::string(kHtmlContentType) : std::string();
  // Only GET gets the short page for clients that do not follow redirects by themselves.
  response_.body = is_get ? RedirectBody(status, resolved) : std::string();
  response_.send_body = !is_head;
}

void RequestContext::Data(int status, std::string_view content_type, std::string body) {
  response_.status = status;
  response_.content_type = content_type;
  response_.location.clear();
  response_.body = std::move(body);
  // HEAD gets the fields (and the body's length) of the same answer, never the bytes.
  response_.send_body = request_.method != "HEAD";
}

void RequestContext::NotFound() {
  Data(status::kNotFound, kTextContentType, std::string(kNotFoundBody));
}

Completion RequestContext::Defer() {
  deferred_ = true;
  // A copy, so a completion stays callable whatever happens to this context's resumer later.
  return Completion(resume_);
}

}  // namespace quenlith::http
