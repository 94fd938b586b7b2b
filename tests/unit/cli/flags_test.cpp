/*
 * Pins down the command-line parser by exact results: the flags it sets, or the exit status and
 * the full standard error text it asks for. The parsing tests are tables whose rows go through
 * ParseFlags with the same program name, so a new case needs only a new row. Arguments are given
 * without the program name, and each failure message shows the row's arguments.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlith::cli {
namespace {

constexpr char kProgram[] = "C:\\svc\\quenlith.exe";

// Repeats the path from kProgram, so the two must change together. Each help line starts with four
// spaces and a tab.
constexpr char kUsage[] =
    "Usage of C:\\svc\\quenlith.exe:\n"
    "  -install\n"
    "    \tInstall as Windows service\n"
    "  -stop\n"
    "    \tStop Windows service\n"
    "  -uninstall\n"
    "    \tUninstall Windows service\n";

// Brackets make empty arguments visible: an empty string followed by "-install" prints as "args:
// [] [-install]".
std::string Describe(const std::vector<std::string>& args) {
  std::string text = "args:";
  for (const std::string& arg : args) {
    text += " [" + arg + "]";
  }
  return text;
}

TEST(UsageTextTest, ListsFlagsAlphabeticallyWithHelpOnIndentedTabLine) {
  EXPECT_EQ(UsageText(kProgram), kUsage);
  EXPECT_EQ(UsageText("./q"),
            "Usage of ./q:\n  -install\n    \tInstall as Windows service\n  -stop\n    \tStop "
            "Windows service\n  -uninstall\n    \tUninstall Windows service\n");
}

TEST(ParseFlagsTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    // The rows below fill these by position, in this order, which is not the alphabetical order of
    // the usage text.
    bool install, uninstall, stop;
  };
  // One dash or two mean the same, and a flag given twice keeps its last value: "-install=true"
  // followed by "-install=0" ends as false.
  const Case cases[] = {
      {{}, false, false, false},
      {{"-install"}, true, false, false},
      {{"--install"}, true, false, false},
      {{"-uninstall"}, false, true, false},
      {{"-stop"}, false, false, true},
      {{"-install", "-stop"}, true, false, true},
      {{"-install=false"}, false, false, false},
      {{"-install=true", "-install=0"}, false, false, false},
      {{"--stop=1"}, false, false, true},
      {{"-stop=t"}, false, false, true},
      {{"-stop=T"}, false, false, true},
      {{"-stop=TRUE"}, false, false, true},
      {{"-stop=True"}, false, false, true},
      {{"-stop", "-stop=f"}, false, false, false},
      {{"-stop", "-stop=F"}, false, false, false},
      {{"-stop", "-stop=FALSE"}, false, false, false},
      {{"-stop", "-stop=False"}, false, false, false},
      // Parsing stops at the first argument that is no flag; what follows is never looked at.
      {{"serve", "-install"}, false, false, false},
      {{"-stop", "serve", "-bogus"}, false, false, true},
      {{"-", "-install"}, false, false, false},
      {{"", "-install"}, false, false, false},
      {{"--", "-install"}, false, false, false},
      {{"-uninstall", "--", "-nope"}, false, true, false},
  };
  for (const Case& c : cases) {
    auto result = ParseFlags(kProgram, c.args);
    // ASSERT ends the test at the first rejected row, because the checks below read the flags. The
    // streamed message is evaluated only on failure, when there is an error to read.
    ASSERT_TRUE(result.has_value()) << Describe(c.args) << "\n" << result.error().standard_error;
    EXPECT_EQ(result->install, c.install) << Describe(c.args);
    EXPECT_EQ(result->uninstall, c.uninstall) << Describe(c.args);
    EXPECT_EQ(result->stop, c.stop) << Describe(c.args);
  }
}

TEST(ParseFlagsTest, RejectedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    // 0 when help was asked for, 2 when the command line is wrong.
    int status;
    std::string standard_error;
  };
  // A std::string, because two character arrays cannot be joined with + in the rows below.
  const std::string usage = kUsage;
  // The first problem decides: "-help" before "-bogus" gives status 0, while "-x" before "-help"
  // gives 2. Unknown flags are reported with one dash and without their value, bad syntax with the
  // whole argument. The value starts after the first "=", so "-stop=a=b" has the value "a=b".
  const Case cases[] = {
      {{"-h"}, 0, usage},
      {{"-help"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-h=foo"}, 0, usage},
      {{"-help=x"}, 0, usage},
      {{"-install", "-help", "-bogus"}, 0, usage},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose\n" + usage},
      {{"--verbose=3"}, 2, "flag provided but not defined: -verbose\n" + usage},
      {{"-Install"}, 2, "flag provided but not defined: -Install\n" + usage},
      {{"-install=yes"}, 2, "invalid boolean value \"yes\" for -install: parse error\n" + usage},
      {{"-install="}, 2, "invalid boolean value \"\" for -install: parse error\n" + usage},
      {{"--stop=\"1\""}, 2, "invalid boolean value \"\\\"1\\\"\" for -stop: parse error\n" + usage},
      {{"-stop=a=b"}, 2, "invalid boolean value \"a=b\" for -stop: parse error\n" + usage},
      {{"---install"}, 2, "bad flag syntax: ---install\n" + usage},
      {{"-=true"}, 2, "bad flag syntax: -=true\n" + usage},
      {{"--=x"}, 2, "bad flag syntax: --=x\n" + usage},
      {{"-install", "-x", "-help"}, 2, "flag provided but not defined: -x\n" + usage},
  };
  for (const Case& c : cases) {
    auto result = ParseFlags(kProgram, c.args);
    ASSERT_FALSE(result.has_value()) << Describe(c.args);
    EXPECT_EQ(result.error().status, c.status) << Describe(c.args);
    EXPECT_EQ(result.error().standard_error, c.standard_error) << Describe(c.args);
  }
}

}  // namespace
}  // namespace quenlith::cli
