#include "server/request_target.h"

#include <algorithm>
#include <cctype>

namespace quenlith::server {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

Result<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size() || HexValue(raw[i + 1]) < 0 || HexValue(raw[i + 2]) < 0) {
      return Fail("invalid URL escape");
    }
    out.push_back(static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2])));
    i += 2;
  }
  return out;
}

}  // namespace

Result<RequestTarget> ParseRequestTarget(std::string_view target) {
  if (target == "*") {
    return RequestTarget{"*", ""};
  }
  std::string_view rest = target;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (StartsWithNoCase(rest, scheme)) {
      rest.remove_prefix(scheme.size());
      const auto path_start = rest.find_first_of("/?");
      rest = path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
      break;
    }
  }
  if (rest.empty() || (rest.front() != '/' && rest.front() != '?')) {
    return Fail("invalid request target");
  }
  RequestTarget out;
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    out.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  auto path = DecodePath(rest);
  if (!path) {
    return std::unexpected(path.error());
  }
  out.path = std::move(*path);
  return out;
}

}  // namespace quenlith::server
