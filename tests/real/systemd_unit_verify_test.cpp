// The unit that -install writes passes systemd's own checks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/service_fixture.h"
#include "real/command.h"
#include "support/systemctl_standin.h"

namespace quenlith::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using SystemdUnitVerifyTest = ServiceTest;

TEST_F(SystemdUnitVerifyTest, TheInstalledUnitPassesSystemdAnalyzeVerify) {
  auto standin = support::SystemctlStandIn::Create(directory());
  ASSERT_TRUE(standin) << standin.error().message;
  auto install = Launch({.arguments = {"-install"}, .environment = standin->Environment()});
  ASSERT_TRUE(install) << install.error().message;
  auto installed = install->WaitForExit();
  ASSERT_TRUE(installed && installed->exit_code == 0) << install->Stderr();

  auto verify = real::RunCommand({"/usr/bin/systemd-analyze", "verify", standin->UnitPath()},
                                 directory().root());
  ASSERT_TRUE(verify) << verify.error().message;
  EXPECT_EQ(verify->exit_code, 0) << verify->err;
  // Warnings (an unknown key, a deprecated setting) leave the status at 0; other units' warnings
  // may appear too, so only lines naming this unit count.
  EXPECT_THAT(verify->err, Not(HasSubstr("quenlith-service.service:"))) << verify->err;
}

}  // namespace
}  // namespace quenlith::e2e
