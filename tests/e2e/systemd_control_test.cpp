// The control actions on Linux: the unit file and the systemctl calls they make, with the unit
// folder redirected and systemctl replaced by a recording stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/systemctl_standin.h"
#include "support/temp_dir.h"

namespace quenlith::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class SystemdControlTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto standin = support::SystemctlStandIn::Create(directory());
    ASSERT_TRUE(standin) << standin.error().message;
    standin_.emplace(std::move(*standin));
  }

  struct Outcome {
    // Stays -1 when the launch fails or the process ends without an exit code, a value that no
    // test expects.
    int exit_code = -1;
    std::string out;
    std::string err;
  };

  // Runs the binary with `flag` and the stand-in; `systemctl_status` is what systemctl answers.
  Outcome Control(const std::string& flag, int systemctl_status = 0) {
    auto environment = standin_->Environment();
    // The status travels to systemctl as text in the child's environment. It is set per run, so
    // one test can have the first call succeed and the next one fail.
    environment.emplace_back(support::SystemctlStandIn::kStatusVariable,
                             std::to_string(systemctl_status));
    auto process = Launch({.arguments = {flag}, .environment = environment});
    EXPECT_TRUE(process) << process.error().message;
    // ASSERT macros need a void function, so a failed launch is recorded by the EXPECT above and
    // then left by hand with the default outcome.
    if (!process) return {};
    auto status = process->WaitForExit();
    EXPECT_TRUE(status && status->exit_code) << (status ? status->Describe() : "");
    return {status && status->exit_code ? *status->exit_code : -1, process->Stdout(),
            process->Stderr()};
  }

  support::SystemctlStandIn& standin() { return *standin_; }

 private:
  std::optional<support::SystemctlStandIn> standin_;
};

TEST_F(SystemdControlTest, InstallWritesTheUnitAndEnablesItWithoutStartingIt) {
  const Outcome outcome = Control("-install");
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Service installed successfully\n");
  // ElementsAre fixes both order and number: systemd rereads its units before the enable, and the
  // lack of a start entry is what proves that nothing was started.
  EXPECT_THAT(standin().Calls(), ElementsAre("daemon-reload", "enable quenlith-service.service"));

  auto unit = support::ReadWholeFile(standin().UnitPath());
  ASSERT_TRUE(unit) << unit.error().message;
  const std::string& folder = directory().binary_directory();
  const std::vector<std::string> lines = {
      "Description=Quenlith Service",
      "User=" + std::string(support::SystemctlStandIn::kAccount),
      "ExecStart=\"" + directory().binary_path() + "\"",
      "WorkingDirectory=" + folder,
      "ReadWritePaths=\"" + folder + "\"",
      "ReadOnlyPaths=\"" + directory().binary_path() + "\"",
      "UMask=0027",
      "KillSignal=SIGINT",
      "Restart=on-failure",
      "WantedBy=multi-user.target"};
  for (const std::string& line : lines) {
    // The newlines on both sides force a whole-line match: "UMask=0027" would not be satisfied by
    // "UMask=00270".
    EXPECT_THAT(*unit, HasSubstr("\n" + line + "\n")) << *unit;
  }
  // Installing must not run the service itself, so neither a settings file nor a log may have
  // appeared.
  EXPECT_FALSE(support::PathExists(directory().PathBesideBinary("config")));
  EXPECT_FALSE(support::PathExists(directory().LogFilePath()));
}

TEST_F(SystemdControlTest, InstallHandsTheFolderButNotTheProgramToTheAccount) {
  // A settings file from an earlier run as root goes to the account, or it could not read it.
  ASSERT_TRUE(support::WriteWholeFile(directory().PathBesideBinary("config"), "PORT=8099\n"));
  ASSERT_EQ(Control("-install").exit_code, 0);
  const passwd* account = ::getpwnam(support::SystemctlStandIn::kAccount);
  ASSERT_NE(account, nullptr);

  struct stat folder {};
  ASSERT_EQ(::stat(directory().binary_directory().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_gid, account->pw_gid);
  // The mask drops the file type bits. 01775 lets the group create files in the folder, while the
  // sticky bit stops it from deleting or renaming files that others own, such as the program.
  EXPECT_EQ(folder.st_mode & 07777, 01775u) << std::oct << folder.st_mode;
  struct stat program {};
  ASSERT_EQ(::stat(directory().binary_path().c_str(), &program), 0);
  // An owner may change a file's mode, so owning the program would let the account make it
  // writable.
  EXPECT_NE(program.st_uid, account->pw_uid);
  struct stat config {};
  ASSERT_EQ(::stat(directory().PathBesideBinary("config").c_str(), &config), 0);
  EXPECT_EQ(config.st_uid, account->pw_uid);
}

TEST_F(SystemdControlTest, AMissingAccountIsCreatedWithUseradd) {
  auto environment = standin().Environment();
  // The binding is a reference, so the assignment changes the environment that is launched. Were
  // the variable absent, nothing would change and the message check below would fail.
  for (auto& [name, value] : environment) {
    if (name == "QUENLITH_SERVICE_ACCOUNT") value = "quenlith-absent";
  }
  auto process = Launch({.arguments = {"-install"}, .environment = environment});
  ASSERT_TRUE(process) << process.error().message;
  auto status = process->WaitForExit();
  ASSERT_TRUE(status) << status.error().message;
  // The stand-in creates nothing, so the account is still missing afterwards.
  EXPECT_EQ(status->exit_code, 1) << status->Describe();
  EXPECT_THAT(process->Stderr(), HasSubstr("install failed: Failed to install Quenlith Service: "
                                           "the account quenlith-absent does not exist after "
                                           "useradd\n"));
  // Arguments are recorded joined by spaces, so the two-word comment shows no quotes. Being the
  // only entry, it also proves that systemctl was not reached.
  EXPECT_THAT(standin().Calls(),
              ElementsAre("--system --user-group --no-create-home --home-dir /nonexistent "
                          "--shell /usr/sbin/nologin --comment Quenlith Service quenlith-absent"));
  EXPECT_FALSE(support::PathExists(standin().UnitPath()));
}

TEST_F(SystemdControlTest, InstallTwiceFailsWithoutCallingSystemctlAgain) {
  ASSERT_EQ(Control("-install").exit_code, 0);
  const Outcome second = Control("-install");
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.err, HasSubstr("install failed: Failed to install Quenlith Service: service "
                                    "quenlith-service already exists\n"));
  // The two entries belong to the first install; the second run added none.
  EXPECT_THAT(standin().Calls(), ElementsAre("daemon-reload", "enable quenlith-service.service"));
}

TEST_F(SystemdControlTest, AFailedEnableLeavesNoUnitBehind) {
  // With status 1 the run already ends at daemon-reload, the first call, and the message names
  // that call rather than the enable.
  const Outcome outcome = Control("-install", 1);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_THAT(outcome.err, HasSubstr("install failed: Failed to install Quenlith Service: "
                                     "systemctl daemon-reload: exit status 1\n"));
  EXPECT_FALSE(support::PathExists(standin().UnitPath()));
}

TEST_F(SystemdControlTest, UninstallDisablesAndRemovesTheUnit) {
  ASSERT_EQ(Control("-install").exit_code, 0);
  const Outcome outcome = Control("-uninstall");
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Service uninstalled successfully\n");
  EXPECT_FALSE(support::PathExists(standin().UnitPath()));
  // The first two entries come from the install. The disable precedes the second daemon-reload,
  // which makes systemd forget the removed unit.
  EXPECT_THAT(standin().Calls(), ElementsAre("daemon-reload", "enable quenlith-service.service",
                                             "disable quenlith-service.service", "daemon-reload"));
}

TEST_F(SystemdControlTest, UninstallWithoutAUnitFails) {
  const Outcome outcome = Control("-uninstall");
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_THAT(outcome.err, HasSubstr("uninstall failed: Failed to uninstall Quenlith Service: "
                                     "service quenlith-service is not installed\n"));
  // The missing unit is noticed before any systemctl call.
  EXPECT_THAT(standin().Calls(), IsEmpty());
}

TEST_F(SystemdControlTest, StopAsksSystemctlAndReportsItsFailure) {
  const Outcome stopped = Control("-stop");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Service stoped successfully\n");

  // Systemctl's status 5 appears only in the message; the binary's own exit code is 1. No unit was
  // installed in this test, so stop leaves that judgement to systemctl.
  const Outcome refused = Control("-stop", 5);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("stop failed: Failed to stop Quenlith Service: systemctl "
                                     "stop quenlith-service.service: exit status 5\n"));
  EXPECT_THAT(standin().Calls(),
              ElementsAre("stop quenlith-service.service", "stop quenlith-service.service"));
}

}  // namespace
}  // namespace quenlith::e2e
