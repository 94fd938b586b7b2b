// The unit that -install writes passes systemd's own checks, and its exposure as systemd rates
// it stays low.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "e2e/service_fixture.h"
#include "real/command.h"
#include "support/systemctl_standin.h"

namespace quenlith::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The highest exposure systemd-analyze security may give the unit (0 to 10, lower is safer).
constexpr double kMaxExposure = 1.5;

// The figure of "→ Overall exposure level for <unit>: 1.4 OK ...", or a negative one.
double OverallExposure(const std::string& report) {
  static const std::regex kOverall(R"(Overall exposure level for [^:]+: ([0-9]+\.[0-9]+))");
  std::smatch found;
  if (!std::regex_search(report, found, kOverall)) return -1;
  return std::stod(found[1].str());
}

class SystemdUnitVerifyTest : public ServiceTest {
 protected:
  // Installs the unit with -install and returns its path.
  std::string InstallUnit(const support::SystemctlStandIn& standin) {
    auto install = Launch({.arguments = {"-install"}, .environment = standin.Environment()});
    EXPECT_TRUE(install) << install.error().message;
    if (!install) return {};
    auto installed = install->WaitForExit();
    EXPECT_TRUE(installed && installed->exit_code == 0) << install->Stderr();
    return standin.UnitPath();
  }
};

TEST_F(SystemdUnitVerifyTest, TheInstalledUnitPassesSystemdAnalyzeVerify) {
  auto standin = support::SystemctlStandIn::Create(directory());
  ASSERT_TRUE(standin) << standin.error().message;
  InstallUnit(*standin);
  if (HasFailure()) return;

  auto verify = real::RunCommand({"/usr/bin/systemd-analyze", "verify", standin->UnitPath()},
                                 directory().root());
  ASSERT_TRUE(verify) << verify.error().message;
  EXPECT_EQ(verify->exit_code, 0) << verify->err;
  // Warnings (an unknown key, a deprecated setting) leave the status at 0; other units' warnings
  // may appear too, so only lines naming this unit count.
  EXPECT_THAT(verify->err, Not(HasSubstr("quenlith-service.service:"))) << verify->err;
}

TEST_F(SystemdUnitVerifyTest, TheInstalledUnitRatesAtMostOneAndAHalfForExposure) {
  auto standin = support::SystemctlStandIn::Create(directory());
  ASSERT_TRUE(standin) << standin.error().message;
  const std::string unit = InstallUnit(*standin);
  if (HasFailure()) return;

  auto security = real::RunCommand(
      {"/usr/bin/systemd-analyze", "security", "--offline=yes", "--no-pager", unit},
      directory().root());
  ASSERT_TRUE(security) << security.error().message;
  const double exposure = OverallExposure(security->out + security->err);
  ASSERT_GE(exposure, 0) << security->out << security->err;
  EXPECT_LE(exposure, kMaxExposure) << security->out;
  // Not root, and files it creates are not for others.
  EXPECT_THAT(security->out, Not(HasSubstr("Service runs as root user"))) << security->out;
  EXPECT_THAT(security->out, Not(HasSubstr("world-readable"))) << security->out;
}

}  // namespace
}  // namespace quenlith::e2e
