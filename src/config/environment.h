#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace quenlith::config {

/// The process environment as configuration loading sees it; tests substitute their own.
class Environment {
 public:
  virtual ~Environment() = default;

  /// Every variable as "NAME=value", in the platform's order.
  virtual std::vector<std::string> Snapshot() const = 0;

  /// Sets (or replaces) one variable; fails when the platform refuses the name or value.
  [[nodiscard]] virtual Result<void> Set(const std::string& name, const std::string& value) = 0;
};

/// The real environment of this process.
class ProcessEnvironment final : public Environment {
 public:
  /// Reads the process's variables now.
  std::vector<std::string> Snapshot() const override;

  /// Sets a variable of the process; fails as the platform's set operation does.
  [[nodiscard]] Result<void> Set(const std::string& name, const std::string& value) override;
};

/// An environment held in memory, with the same rules for names and values as the process
/// environment: for tools and tests that must not touch the real one.
class MemoryEnvironment final : public Environment {
 public:
  /// Starts with `entries` ("NAME=value").
  explicit MemoryEnvironment(std::vector<std::string> entries = {});

  /// The entries in the order they were first set.
  std::vector<std::string> Snapshot() const override;

  /// Fails with "setenv: invalid argument" for an empty name, a name with "=" or NUL, or a value
  /// with NUL, as the process environment does.
  [[nodiscard]] Result<void> Set(const std::string& name, const std::string& value) override;

 private:
  std::vector<std::string> entries_;
};

}  // namespace quenlith::config
