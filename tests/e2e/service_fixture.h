#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/service_under_test.h"

#ifndef QUENLITH_BINARY
#error "QUENLITH_BINARY (the path of the built service) must be defined by the build"
#endif

namespace quenlith::e2e {

/// The file mode bits a test run masks out, so file modes the service asks for are predictable.
inline constexpr mode_t kTestUmask = 022;

/// Pattern of the date and time that open a process-logger line: "2026/12/16 02:03:04 ".
inline constexpr std::string_view kStampPattern = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

/// Pattern of the source location of a full-layout line: "startup.cpp:123: ".
inline constexpr std::string_view kLocationPattern = R"([A-Za-z0-9_.+-]+\.(cpp|h|hpp|ipp):\d+: )";

/// `text` with every regex special character escaped, to embed literal text in a pattern.
inline std::string RegexLiteral(std::string_view text) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), kSpecial, R"(\$&)");
}

/// The complete lines of `text` (without their line feeds); a trailing partial line is dropped.
inline std::vector<std::string> CompleteLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

/// A fresh service tree (a private copy of the binary) for every test.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(kTestUmask);
    auto created = support::ServiceDirectory::Create(QUENLITH_BINARY);
    ASSERT_TRUE(created) << created.error().message;
    directory_.emplace(std::move(*created));
  }

  support::ServiceDirectory& directory() { return *directory_; }

  /// Starts the binary with `arguments` and extra `environment` from the binary's directory.
  Result<support::ServiceProcess> Launch(support::LaunchOptions options) {
    return support::ServiceProcess::Launch(*directory_, options);
  }

 private:
  std::optional<support::ServiceDirectory> directory_;
};

/// One service for a whole test suite, for tests that only talk HTTP to it and need no fresh
/// state. Each suite deriving from it gets a new service tree and process.
class SharedServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::umask(kTestUmask);
    auto created = support::ServiceDirectory::Create(QUENLITH_BINARY);
    if (!created) {
      StartFailure() = created.error().message;
      return;
    }
    Directory().emplace(std::move(*created));
    auto running = support::StartServing(*Directory());
    if (!running) {
      StartFailure() = running.error().message;
      return;
    }
    Running().emplace(std::move(*running));
  }

  static void TearDownTestSuite() {
    if (Running()) {
      auto stopped = Running()->process.InterruptAndWait();
      EXPECT_TRUE(stopped && stopped->exit_code == 0)
          << (stopped ? stopped->Describe() : stopped.error().message);
    }
    Running().reset();
    Directory().reset();
    StartFailure().clear();
  }

  void SetUp() override {
    ASSERT_TRUE(Running()) << "the shared service did not start: " << StartFailure();
  }

  static uint16_t port() { return Running()->port; }
  static support::ServiceProcess& process() { return Running()->process; }
  static support::ServiceDirectory& directory() { return *Directory(); }

 private:
  static std::optional<support::ServiceDirectory>& Directory() {
    static std::optional<support::ServiceDirectory> directory;
    return directory;
  }
  static std::optional<support::RunningService>& Running() {
    static std::optional<support::RunningService> running;
    return running;
  }
  static std::string& StartFailure() {
    static std::string failure;
    return failure;
  }
};

}  // namespace quenlith::e2e
