/*
 * Fetches a service's metrics page and picks single samples out of its text. The body
 * ScrapeMetrics returns is what SampleValue searches, line by line.
 */
#include "support/metrics_scrape.h"

#include <cstdlib>
#include <string>

#include "support/http_client.h"

namespace quenlith::support {

Result<std::string> ScrapeMetrics(uint16_t port) {
  auto answer = HttpGet(port, "/metrics");
  if (!answer) return std::unexpected(answer.error());
  // The content type must match exactly; a missing header compares unequal and fails too.
  if (answer->status != 200 ||
      answer->Header("Content-Type") != "text/plain; version=0.0.4; charset=utf-8") {
    return Fail("GET /metrics answered:\n" + answer->raw_head + answer->body);
  }
  return answer->body;
}

std::optional<double> SampleValue(std::string_view exposition, std::string_view series) {
  // The added blank demands the complete series: "a" matches "a 1" but neither "ab 1" nor
  // "a{x="y"} 1".
  const std::string prefix = std::string(series) + " ";
  std::size_t start = 0;
  while (start < exposition.size()) {
    std::size_t end = exposition.find('\n', start);
    if (end == std::string_view::npos) end = exposition.size();
    const std::string_view line = exposition.substr(start, end - start);
    if (line.starts_with(prefix)) {
      const std::string value(line.substr(prefix.size()));
      char* parsed_end = nullptr;
      const double number = std::strtod(value.c_str(), &parsed_end);
      // The number must fill the rest of the line, so "a 1 5" yields nothing.
      if (parsed_end != value.c_str() && *parsed_end == '\0') return number;
      return std::nullopt;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace quenlith::support
