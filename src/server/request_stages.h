#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "http/request_context.h"
#include "http/router.h"
#include "logging/process_logger.h"

namespace quenlith::server {

/// The recovery stage: runs `handler` (or the not-found answer when null) and turns anything it
/// throws into a report on standard error and a 500 with an empty body.
void RunRecovered(http::RequestContext& context, const http::Handler* handler);

/// The request-logging stage's output: one request line, plus "Error #NN" lines for `errors`.
void LogRequest(logging::LineSink& sink, const http::RequestContext& context,
                std::chrono::nanoseconds latency, const std::vector<std::string>& errors);

}  // namespace quenlith::server
