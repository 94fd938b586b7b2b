#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "support/fake_token_endpoint.h"
#include "support/service_under_test.h"

namespace quenlith::support {

/// One captured output of a test: standard output, standard error or the log file.
struct CapturedOutput {
  std::string name;  ///< for failure messages ("standard output", "log file", ...)
  std::string content;
};

/// Standard output and standard error of `process` so far, and the file at `log_path` when it
/// exists (an absent log file is simply not listed).
std::vector<CapturedOutput> CaptureOutputs(const ServiceProcess& process,
                                           const std::string& log_path);

/// The secrets a token exchange carried: the form fields `code` and `code_verifier` of the
/// request body the token endpoint received (empty values left out), followed by `extra`
/// (for example the body the endpoint answered with, or a token inside it).
std::vector<std::string> ExchangeSecrets(const ReceivedRequest& token_request,
                                         std::span<const std::string> extra = {});

/// Checks that no secret appears in any output, neither as given nor form-encoded. Empty
/// secrets are skipped. Fails with one line per leak, naming the output, the secret and the
/// line it stands in.
[[nodiscard]] Result<void> CheckNoSecrets(std::span<const CapturedOutput> outputs,
                                          std::span<const std::string> secrets);

/// The GoogleTest form of CheckNoSecrets: records a non-fatal failure listing every leak.
void AssertNoSecrets(std::span<const CapturedOutput> outputs, std::span<const std::string> secrets);

}  // namespace quenlith::support
