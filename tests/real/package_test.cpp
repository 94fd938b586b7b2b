// The Debian package that cpack built from this build (test deb_package_build): its metadata and
// contents, lintian, and the binary it installs starting and answering.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "real/command.h"
#include "support/service_under_test.h"
#include "support/temp_dir.h"

#ifndef QUENLITH_DEB
#error "QUENLITH_DEB (the package that the test deb_package_build makes) must be defined"
#endif

namespace quenlith::real {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kSlowTool = 6;  // lintian takes a minute on a busy machine

// Each test gets its own temporary folder, which its commands use as their working directory. The
// tests only read the package.
class PackageTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests can call folder() without
  // checking that it was filled.
  void SetUp() override {
    auto folder = support::TempDir::Create("quenlith-package-");
    ASSERT_TRUE(folder) << folder.error().message;
    folder_.emplace(std::move(*folder));
    // Checked up front so that a missing package fails with its path instead of an error from
    // whichever tool opens it first.
    ASSERT_TRUE(support::PathExists(Deb())) << "the package was not built: " << Deb();
  }

  // Must be an absolute path: SetUp looks it up from the test's own working directory, while the
  // tools receive it after moving to the temporary folder.
  static std::string Deb() { return QUENLITH_DEB; }
  const support::TempDir& folder() const { return *folder_; }

 private:
  // Empty until SetUp fills it, because creating the folder can fail and a constructor could not
  // report that with ASSERT_TRUE.
  std::optional<support::TempDir> folder_;
};

TEST_F(PackageTest, MetadataNamesThePackageAndItsLibraries) {
  auto fields = RunCommand({"/usr/bin/dpkg-deb", "--field", Deb(), "Package", "Version", "Section",
                            "Maintainer", "Depends"},
                           folder().path());
  ASSERT_TRUE(fields) << fields.error().message;
  ASSERT_EQ(fields->exit_code, 0) << fields->err;
  // The closing newlines pin whole values, so "Version: 1.0.0-1" would fail. The library names are
  // left open because Depends adds version bounds, and a longer name such as libssl3t64 also
  // matches.
  for (const char* expected : {"Package: quenlith-service\n", "Version: 1.0.0\n", "Section: net\n",
                               "Maintainer: ", "libc6", "libcurl4", "libssl3"}) {
    EXPECT_THAT(fields->out, HasSubstr(expected)) << fields->out;
  }

  // The postinst script calls adduser, so the package has to depend on it.
  EXPECT_THAT(fields->out, HasSubstr("adduser")) << fields->out;

  // One maintainer script, which creates the account; installing the package starts and
  // enables nothing.
  auto control = RunCommand({"/usr/bin/dpkg-deb", "--info", Deb()}, folder().path());
  ASSERT_TRUE(control) << control.error().message;
  EXPECT_THAT(control->out, HasSubstr("postinst")) << control->out;
  for (const char* script : {"preinst", "prerm", "postrm"}) {
    EXPECT_THAT(control->out, Not(HasSubstr(script))) << control->out;
  }
  // With a control file named after the archive, --info prints that file's text instead of the
  // summary.
  auto postinst = RunCommand({"/usr/bin/dpkg-deb", "--info", Deb(), "postinst"}, folder().path());
  ASSERT_TRUE(postinst) << postinst.error().message;
  EXPECT_THAT(postinst->out, HasSubstr("adduser --system --group")) << postinst->out;
  EXPECT_THAT(postinst->out, HasSubstr("chown root:quenlith /opt/quenlith")) << postinst->out;
  for (const char* starts : {"systemctl", "deb-systemd-invoke", "invoke-rc.d"}) {
    EXPECT_THAT(postinst->out, Not(HasSubstr(starts))) << postinst->out;
  }
}

TEST_F(PackageTest, HoldsTheBinaryTheUnitAndTheDocuments) {
  auto contents = RunCommand({"/usr/bin/dpkg-deb", "--contents", Deb()}, folder().path());
  ASSERT_TRUE(contents) << contents.error().message;
  ASSERT_EQ(contents->exit_code, 0) << contents->err;
  EXPECT_THAT(contents->out, HasSubstr("-rwxr-xr-x root/root")) << contents->out;
  // The leading space and closing newline make each entry match the whole last column of the
  // listing, so "./opt/quenlith/quenlith.conf" could not stand in for the binary.
  for (const char* path :
       {" ./opt/quenlith/quenlith\n", " ./lib/systemd/system/quenlith-service.service\n",
        " ./usr/share/doc/quenlith-service/README\n",
        " ./usr/share/doc/quenlith-service/copyright\n",
        " ./usr/share/doc/quenlith-service/changelog.gz\n"}) {
    EXPECT_THAT(contents->out, HasSubstr(path)) << contents->out;
  }
}

TEST_F(PackageTest, LintianFindsNoErrors) {
  auto lintian = RunCommand({"/usr/bin/lintian", Deb()}, folder().path(), kSlowTool);
  ASSERT_TRUE(lintian) << lintian.error().message;
  EXPECT_EQ(lintian->exit_code, 0) << lintian->out << lintian->err;
  // Lintian starts its error lines with "E: ". Warnings, which start with "W: ", do not fail this
  // check.
  EXPECT_THAT(lintian->out, Not(HasSubstr("E: "))) << lintian->out;
}

TEST_F(PackageTest, TheUnpackedBinaryStartsAndAnswersAlive) {
  const std::string root = folder().PathOf("unpacked");
  // Extraction only unpacks files and runs no maintainer script, so this test needs neither root
  // nor the quenlith account.
  auto unpacked = RunCommand({"/usr/bin/dpkg-deb", "--extract", Deb(), root}, folder().path());
  // The error text can be read only when the command produced a result, hence the conditional in
  // the message.
  ASSERT_TRUE(unpacked && unpacked->exit_code == 0) << (unpacked ? unpacked->err : "");

  auto unit = support::ReadWholeFile(root + "/lib/systemd/system/quenlith-service.service");
  ASSERT_TRUE(unit) << unit.error().message;
  // The newlines on both sides require a complete line, so a commented-out or extended setting
  // does not match.
  EXPECT_THAT(*unit, HasSubstr("\nExecStart=\"/opt/quenlith/quenlith\"\n"));
  EXPECT_THAT(*unit, HasSubstr("\nWorkingDirectory=/opt/quenlith\n"));
  EXPECT_THAT(*unit, HasSubstr("\nUser=quenlith\n"));
  EXPECT_THAT(*unit, HasSubstr("\nReadOnlyPaths=\"/opt/quenlith/quenlith\"\n"));

  auto service_tree = support::ServiceDirectory::Create(root + "/opt/quenlith/quenlith");
  ASSERT_TRUE(service_tree) << service_tree.error().message;
  auto running = support::StartServing(*service_tree);
  ASSERT_TRUE(running) << running.error().message;
  auto alive = support::HttpGet(running->port, "/alive");
  ASSERT_TRUE(alive) << alive.error().message;
  EXPECT_EQ(alive->status, 200);
  auto stopped = running->process.InterruptAndWait();
  ASSERT_TRUE(stopped) << stopped.error().message;
  // Exit code 0 shows that the service handled the interrupt and shut down by itself rather than
  // being killed by the signal.
  EXPECT_EQ(stopped->exit_code, 0) << stopped->Describe();
}

}  // namespace
}  // namespace quenlith::real
