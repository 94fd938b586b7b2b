#pragma once

// Shared steps of the fault tests: a service with a fake identity provider, a login started
// against it, the callback and the status poll, and the audit of every captured output.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/fake_token_endpoint.h"
#include "support/http_client.h"
#include "support/output_audit.h"

namespace quenlith::e2e {

/// Bound for one answer that may wait on the token endpoint, whose own limit is 10 seconds;
/// with ample room past that limit for a loaded machine.
inline constexpr std::chrono::milliseconds kTokenExchangeBound{30000};
/// The first path segment of the fake provider; the token endpoint lies below it.
inline constexpr std::string_view kProviderBase = "/site1/";
/// Where the service posts the code for a provider at kProviderBase.
inline constexpr std::string_view kTokenPath = "/site1/OidcToken.aspx";
/// The authorization code the fault tests send back, distinctive so the audit finds any copy.
inline constexpr std::string_view kAuthorizationCode = "fault-code-7Qe2xZ";
/// A token endpoint answer that must never show in any output.
inline constexpr std::string_view kTokenAnswer =
    R"({"access_token":"fault-token-9Lm4Kd","token_type":"Bearer"})";
inline constexpr std::string_view kPendingStatus = R"({"authenticated":false})";
inline constexpr std::string_view kAuthenticatedStatus = R"({"authenticated":true})";

/// One GET with "Connection: close" and a chosen bound for the answer.
inline Result<support::HttpResponse> GetWithin(uint16_t port, std::string_view target,
                                               std::chrono::milliseconds bound,
                                               std::string_view extra_header_lines = {}) {
  auto connection = support::HttpConnection::Connect("127.0.0.1", port);
  if (!connection) return std::unexpected(connection.error());
  const std::string request = "GET " + std::string(target) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              std::string(extra_header_lines) + "\r\n";
  if (auto sent = connection->Send(request); !sent) return std::unexpected(sent.error());
  return connection->ReadResponse(support::BodyRule::kFromHeaders, bound);
}

/// Starts a login against the provider at `provider_url`; returns the attempt's key.
inline Result<std::string> StartLogin(uint16_t port, std::string_view provider_url) {
  auto answer =
      support::HttpGet(port, "/requestOIDC?appid=fault-app&url=" + std::string(provider_url));
  if (!answer) return std::unexpected(answer.error());
  static const std::regex kKey(R"re("uuid":"([^"]+)")re");
  std::smatch match;
  if (answer->status != 200 || !std::regex_search(answer->body, match, kKey)) {
    return Fail("no login started: " + std::to_string(answer->status) + " " + answer->body);
  }
  return match[1].str();
}

/// The callback of the browser for the attempt `uuid` with kAuthorizationCode.
inline Result<support::HttpResponse> SendCallback(uint16_t port, std::string_view uuid) {
  return GetWithin(
      port, "/callback?code=" + std::string(kAuthorizationCode) + "&state=" + std::string(uuid),
      kTokenExchangeBound);
}

/// The body of /checkStatus for `uuid`, or the failure's text.
inline std::string StatusOf(uint16_t port, std::string_view uuid) {
  auto answer = support::HttpGet(port, "/checkStatus?uuid=" + std::string(uuid));
  return answer ? answer->body : "(no answer: " + answer.error().message + ")";
}

/// Checks that a sanitizer-built service reported nothing on standard error (the service's
/// children of the test get none of the sanitizer options, so a report need not end them).
inline void ExpectNoSanitizerReport(std::string_view standard_error) {
  for (const std::string_view mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                                      "UndefinedBehaviorSanitizer", "runtime error:"}) {
    EXPECT_EQ(standard_error.find(mark), std::string_view::npos)
        << "a sanitizer report on standard error:\n"
        << standard_error;
  }
}

/// A service and a fake identity provider, both started by the test.
class FaultTest : public ServiceTest {
 protected:
  void StartProvider(std::optional<support::CertificateAndKey> tls = std::nullopt) {
    auto started = support::FakeTokenEndpoint::Start(std::move(tls));
    ASSERT_TRUE(started) << started.error().message;
    provider_ = std::move(*started);
  }

  void StartService(support::LaunchOptions options = {}) {
    auto running = support::StartServing(directory(), std::move(options));
    ASSERT_TRUE(running) << running.error().message;
    service_.emplace(std::move(*running));
  }

  support::FakeTokenEndpoint& provider() { return *provider_; }
  support::ServiceProcess& process() { return service_->process; }
  uint16_t port() const { return service_->port; }

  /// Checks that no code, code verifier or token answer shows in standard output, standard
  /// error or the log file (`log_path`, by default the service's own).
  void AuditOutputs(std::optional<std::string> log_path = std::nullopt) {
    std::vector<std::string> secrets = {std::string(kAuthorizationCode), std::string(kTokenAnswer),
                                        "fault-token-9Lm4Kd"};
    if (provider_) {
      for (const auto& request : provider_->Requests()) {
        const auto found = support::ExchangeSecrets(request);
        secrets.insert(secrets.end(), found.begin(), found.end());
      }
    }
    support::AssertNoSecrets(
        support::CaptureOutputs(process(), log_path.value_or(directory().LogFilePath())), secrets);
    ExpectNoSanitizerReport(process().Stderr());
  }

  /// Interrupts the service and expects a clean end.
  void StopService() {
    if (!service_) return;
    auto status = process().InterruptAndWait();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->exit_code, 0) << status->Describe() << "\n" << process().Stderr();
    ExpectNoSanitizerReport(process().Stderr());
  }

 private:
  std::unique_ptr<support::FakeTokenEndpoint> provider_;
  std::optional<support::RunningService> service_;
};

}  // namespace quenlith::e2e
