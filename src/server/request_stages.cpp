/*
 * Runs a request's handler, turning an exception it throws into a bare 500 with a report on
 * standard error, and writes the line that records the request. Both stages work on the same
 * context: LogRequest takes the status as it stands, so it has to come after RunRecovered to
 * record the final one.
 */
#include "server/request_stages.h"

#include <exception>
#include <string>

#include "http/status.h"
#include "logging/client_address.h"
#include "logging/date_time.h"
#include "logging/process_logger.h"
#include "logging/request_line.h"
#include "platform/call_stack.h"
#include "platform/local_time.h"
#include "platform/output.h"

namespace quenlith::server {

namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// The report goes to standard error only, never to the log file; the lines logged before it
// are out first.
void ReportFailure(std::string_view failure) {
  logging::FlushLog();
  const bool colour = platform::IsTerminal(platform::kStderr);
  std::string report;
  // Escape codes are added only for a terminal, which keeps them out of redirected output.
  if (colour) {
    report += "\n\n";
    report += kRed;
  }
  logging::AppendDateDashTime(report, platform::LocalTime(std::chrono::system_clock::now()));
  report += " [Recovery] handler failed:\n";
  report += failure;
  report += '\n';
  for (const std::string& frame : platform::CurrentCallStack()) {
    report += frame;
    report += '\n';
  }
  if (colour) {
    report += kReset;
  }
  // The report is built whole and handed over in one call, so that its lines stay together when
  // several threads write.
  platform::WriteOnce(platform::kStderr, report);
}

// The handler may have filled in part of an answer before it threw, such as a redirect's location
// or half a body; clearing these keeps them out of the 500.
void Recover(http::RequestContext& context, std::string_view failure) {
  ReportFailure(failure);
  http::Response& response = context.response();
  response.status = http::status::kInternalServerError;
  response.content_type.clear();
  response.location.clear();
  response.body.clear();
}

}  // namespace

// A null handler means no route matched. NotFound is called inside the try as well, so a throw
// from it is also recovered.
void RunRecovered(http::RequestContext& context, const http::Handler* handler) {
  try {
    if (handler != nullptr) {
      (*handler)(context);
    } else {
      context.NotFound();
    }
  } catch (const std::exception& failure) {
    Recover(context, failure.what());
  } catch (...) {
    Recover(context, "unknown failure");
  }
}

void LogRequest(logging::LineSink& sink, const http::RequestContext& context,
                std::chrono::nanoseconds latency, const std::vector<std::string>& errors) {
  const http::Request& request = context.request();
  const std::string client = logging::ClientAddress(
      request.peer_address, request.Header("X-Forwarded-For"), request.Header("X-Real-IP"));
  logging::RequestLineFields fields{
      .finish_time = platform::LocalTime(std::chrono::system_clock::now()),
      .status = context.response().status,
      .latency = latency,
      .client_address = client,
      .method = request.method,
      .path = request.path,
      .errors = errors,
  };
  sink.Write(logging::FormatRequestLine(fields));
}

}  // namespace quenlith::server
