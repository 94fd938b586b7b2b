// The command line, the two roads of start-up, the settings file and the early log lines, as
// seen from outside the real binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/http_client.h"
#include "support/service_under_test.h"
#include "support/temp_dir.h"
#include "text/ascii.h"

namespace quenlith::e2e {
namespace {

using support::LaunchOptions;
using ::testing::HasSubstr;
using ::testing::Not;

// The program's path as invoked; the usage text must repeat it, not the resolved path.
constexpr char kInvokedAs[] = "./quenlith";

// Compared byte for byte: two blanks before each flag, then four blanks and a tab before its
// description. The first line repeats the path in kInvokedAs, so the two must change together.
constexpr char kUsage[] =
    "Usage of ./quenlith:\n"
    "  -install\n"
    "    \tInstall as Windows service\n"
    "  -stop\n"
    "    \tStop Windows service\n"
    "  -uninstall\n"
    "    \tUninstall Windows service\n";

// The exact bytes of a generated file. Some tests append their own settings to this text, so it
// has to end with a line feed; otherwise the first added key would run into OVERRIDE_HOST.
constexpr char kDefaultConfig[] =
    "MEMORY_TIMEOUT=60\n"
    "MEMORY_CLEANUP_INTERVAL=30\n"
    "MAX_RECORDS=1000\n"
    "PORT=8099\n"
    "OIDC_AUTHORIZE_ENDPOINT=OidcToken.aspx\n"
    "LOG_FILE=quenlith.log\n"
    "OVERRIDE_HOST=\n";

// Includes its line feed, because the fatal cases compare it with the whole of standard output.
// The two messages below have none: EarlyLine adds it.
constexpr char kStarting[] = "Starting....\n";
constexpr char kConfigNotFound[] = "Config file not found, generating defaults at 'config'";
constexpr char kConfigLoaded[] = "Configuration loaded successfully: ";
// The test umask of 022 takes nothing away from 0600, so the mode read back is the mode the
// service asked for. A file created with 0666 would show up as 0644.
constexpr mode_t kConfigMode = 0600;  // it may hold a password
// Bad command lines end with their own status, distinct from the 1 expected of failed control
// actions and fatal start-ups.
constexpr int kParseFailure = 2;

// Joins the arguments for failure messages: {"serve", "-install"} gives "serve -install". An empty
// list becomes "(none)", so that the message does not seem to lack something.
std::string Joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    text += (text.empty() ? "" : " ") + argument;
  }
  return text.empty() ? "(none)" : text;
}

// One early-layout line: date, time, message, line feed.
std::string EarlyLine(std::string_view message) {
  // Only the stamp is a pattern. The message is escaped, so its dots, braces and quotes match
  // literally. Because the line feed is included, two results can be joined to match exactly two
  // lines in order.
  return std::string(kStampPattern) + RegexLiteral(message) + "\n";
}

// ---------------------------------------------------------------------------------------------
// Command lines that end in the parser.

struct ParserCase {
  std::vector<std::string> arguments;
  int status;
  std::string stderr_text;  // exact
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParserCase. Without it the listing would show the raw bytes of the struct.
void PrintTo(const ParserCase& c, std::ostream* out) { *out << Joined(c.arguments); }

// ServiceTest builds a new tree for each case, so a file found beside the binary can only come
// from the process that this case started.
class CommandLineTest : public ServiceTest, public ::testing::WithParamInterface<ParserCase> {};

// The process is expected to end by itself, with all of its text on standard error. The two path
// checks show that the parser stopped it before a config or log file was created.
TEST_P(CommandLineTest, WritesTheMessageAndUsageAndEndsWithTheStatus) {
  const ParserCase& c = GetParam();
  auto process = Launch({.arguments = c.arguments, .argv0 = kInvokedAs});
  ASSERT_TRUE(process) << process.error().message;
  auto status = process->WaitForExit();
  ASSERT_TRUE(status) << status.error().message;

  EXPECT_EQ(status->exit_code, c.status)
      << "arguments: " << Joined(c.arguments) << ", " << status->Describe();
  EXPECT_EQ(process->Stderr(), c.stderr_text) << "arguments: " << Joined(c.arguments);
  EXPECT_EQ(process->Stdout(), "") << "arguments: " << Joined(c.arguments);
  EXPECT_FALSE(support::PathExists(directory().PathBesideBinary("config")))
      << "arguments: " << Joined(c.arguments);
  EXPECT_FALSE(support::PathExists(directory().LogFilePath()))
      << "arguments: " << Joined(c.arguments);
}

// Asking for help is a success with status 0, even after a valid -install, yet the usage still
// goes to standard error. An unknown flag is reported with a single dash and without its value, so
// --verbose=1 yields "-verbose". Bad syntax repeats the whole argument instead, as in "---x". An
// empty value, as in "-stop=", counts as an invalid boolean rather than as a missing one.
INSTANTIATE_TEST_SUITE_P(
    HelpAndParseFailures, CommandLineTest,
    ::testing::Values(
        ParserCase{{"-h"}, 0, kUsage}, ParserCase{{"-help"}, 0, kUsage},
        ParserCase{{"--help"}, 0, kUsage}, ParserCase{{"-install", "-h"}, 0, kUsage},
        ParserCase{{"-verbose"},
                   kParseFailure,
                   std::string("flag provided but not defined: -verbose\n") + kUsage},
        ParserCase{{"--verbose=1"},
                   kParseFailure,
                   std::string("flag provided but not defined: -verbose\n") + kUsage},
        ParserCase{
            {"-install=maybe"},
            kParseFailure,
            std::string("invalid boolean value \"maybe\" for -install: parse error\n") + kUsage},
        ParserCase{{"-stop="},
                   kParseFailure,
                   std::string("invalid boolean value \"\" for -stop: parse error\n") + kUsage},
        ParserCase{{"---x"}, kParseFailure, std::string("bad flag syntax: ---x\n") + kUsage},
        ParserCase{{"-=x"}, kParseFailure, std::string("bad flag syntax: -=x\n") + kUsage}));

// ---------------------------------------------------------------------------------------------
// The control road without systemd (no systemctl on PATH): every action fails, before anything
// of the run road.

struct ControlCase {
  std::vector<std::string> arguments;
  // The verb as it appears twice in the error line: "stop" gives "stop failed: Failed to stop
  // Quenlith Service: ...".
  std::string action;
};

void PrintTo(const ControlCase& c, std::ostream* out) { *out << Joined(c.arguments); }

class ControlRoadTest : public ServiceTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlRoadTest, FailsWithOneEarlyLineAndCreatesNoFiles) {
  const ControlCase& c = GetParam();
  // One empty folder serves as the whole PATH of the child process, so the lookup of systemctl
  // finds nothing even on a machine that runs systemd.
  auto empty_folder = directory().MakeDirectory("no-systemctl");
  ASSERT_TRUE(empty_folder) << empty_folder.error().message;
  // The unit folder is redirected too, so that not even a broken test reaches the system's.
  auto process = Launch(
      {.arguments = c.arguments,
       .environment = {{"PATH", *empty_folder}, {"QUENLITH_SYSTEMD_UNIT_DIR", *empty_folder}}});
  ASSERT_TRUE(process) << process.error().message;
  auto status = process->WaitForExit();
  ASSERT_TRUE(status) << status.error().message;

  EXPECT_EQ(status->exit_code, 1) << "arguments: " << Joined(c.arguments) << ", "
                                  << status->Describe();
  const std::string expected =
      EarlyLine(c.action + " failed: Failed to " + c.action +
                " Quenlith Service: systemd is not available: no systemctl on PATH");
  // regex_match has to cover all of standard error, so a second line, such as one about loading
  // the config, would fail the test as surely as a wrong message.
  EXPECT_TRUE(std::regex_match(process->Stderr(), std::regex(expected)))
      << "arguments: " << Joined(c.arguments) << "\nstandard error:\n"
      << process->Stderr();
  EXPECT_EQ(process->Stdout(), "") << "arguments: " << Joined(c.arguments);
  EXPECT_FALSE(support::PathExists(directory().PathBesideBinary("config")))
      << "arguments: " << Joined(c.arguments);
  EXPECT_FALSE(support::PathExists(directory().LogFilePath()))
      << "arguments: " << Joined(c.arguments);
}

// Besides the plain flags, the table covers two dashes and the boolean spellings "true" and "T".
// Where two actions are given, one alone is carried out, and the expected message names the later
// of the two: {"-install", "-stop"} ends in a failed stop.
INSTANTIATE_TEST_SUITE_P(Actions, ControlRoadTest,
                         ::testing::Values(ControlCase{{"-install"}, "install"},
                                           ControlCase{{"-uninstall"}, "uninstall"},
                                           ControlCase{{"-stop"}, "stop"},
                                           ControlCase{{"--install=true"}, "install"},
                                           ControlCase{{"-stop=T"}, "stop"},
                                           ControlCase{{"-install", "-stop"}, "stop"},
                                           ControlCase{{"-install", "-uninstall"}, "uninstall"},
                                           ControlCase{{"-uninstall", "-stop"}, "stop"}));

// ---------------------------------------------------------------------------------------------
// Command lines that take the run road.

class RunRoadTest : public ServiceTest,
                    public ::testing::WithParamInterface<std::vector<std::string>> {};

// Starts the service with the given arguments, asks it for /alive and interrupts it. An argument
// list mistaken for a control action would already fail in StartServing, because no service would
// come up.
TEST_P(RunRoadTest, ServesUntilInterrupted) {
  const std::vector<std::string>& arguments = GetParam();
  auto running = support::StartServing(directory(), {.arguments = arguments});
  ASSERT_TRUE(running) << "arguments: " << Joined(arguments) << "\n" << running.error().message;

  auto answer = support::HttpGet(running->port, "/alive");
  ASSERT_TRUE(answer) << "arguments: " << Joined(arguments) << "\n" << answer.error().message;
  EXPECT_EQ(answer->status, 200) << "arguments: " << Joined(arguments);

  auto status = running->process.InterruptAndWait();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->exit_code, 0) << "arguments: " << Joined(arguments) << ", "
                                  << status->Describe();
  // Only the beginning is pinned, as the service also writes its request lines to standard output.
  EXPECT_TRUE(running->process.Stdout().starts_with(kStarting))
      << "arguments: " << Joined(arguments) << "\nstandard output:\n"
      << running->process.Stdout();
}

// None of these may trigger an action. A false value switches the flag off. In the other cases
// flag parsing ends early, at a plain word such as "serve", at "--" or at a lone "-", so the
// -install or -stop behind it is no longer read as a flag.
INSTANTIATE_TEST_SUITE_P(Arguments, RunRoadTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"serve", "-install"},
                                           std::vector<std::string>{"-install=false"},
                                           std::vector<std::string>{"-install=0", "--stop=F"},
                                           std::vector<std::string>{"--", "-install"},
                                           std::vector<std::string>{"-", "-stop"}));

// ---------------------------------------------------------------------------------------------
// The settings file and the lines of its loading.

using StartupTest = ServiceTest;

// Starts in a tree without a config file, then follows the early lines through all three outputs:
// they must appear on standard error and be absent from both standard output and the log file.
TEST_F(StartupTest, FirstStartWritesTheDefaultConfigAndLogsOnStandardErrorOnly) {
  auto running = support::StartServing(directory());
  ASSERT_TRUE(running) << running.error().message;
  // The service is stopped before its files and streams are examined, so that nothing is added to
  // them while the checks run.
  auto stopped = running->process.InterruptAndWait();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->exit_code, 0) << stopped->Describe();

  const std::string config_path = directory().PathBesideBinary("config");
  auto config = support::ReadWholeFile(config_path);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(*config, kDefaultConfig);
  auto mode = support::PermissionBits(config_path);
  ASSERT_TRUE(mode) << mode.error().message;
  EXPECT_EQ(*mode, kConfigMode) << std::oct << *mode;

  // The variable from the environment wins over PORT=8099 of the new file.
  const std::string loaded =
      std::string(kConfigLoaded) +
      "{MemoryTimeout:60 MemoryCleanupInterval:30 MaxRecords:1000 Port:" +
      std::to_string(running->port) +
      " OIDCAuthorizeEndpoint:OidcToken.aspx LogFile:quenlith.log OverrideHost:}";
  const std::string standard_error = running->process.Stderr();
  // Matches the whole stream: the notice about the missing file first, then the loaded values, and
  // nothing else. Swapping the two lines would fail.
  EXPECT_TRUE(
      std::regex_match(standard_error, std::regex(EarlyLine(kConfigNotFound) + EarlyLine(loaded))))
      << standard_error;

  const std::string standard_output = running->process.Stdout();
  EXPECT_TRUE(standard_output.starts_with(kStarting)) << standard_output;
  EXPECT_THAT(standard_output, Not(HasSubstr(kConfigNotFound)));
  EXPECT_THAT(standard_output, Not(HasSubstr(kConfigLoaded)));

  // The file must exist here, so the absence checks that follow look at a real log and not at a
  // missing one.
  auto log = support::ReadWholeFile(directory().LogFilePath());
  ASSERT_TRUE(log) << "the log file is opened on the run road: " << log.error().message;
  EXPECT_THAT(*log, Not(HasSubstr("Starting....")));
  EXPECT_THAT(*log, Not(HasSubstr(kConfigNotFound)));
  EXPECT_THAT(*log, Not(HasSubstr(kConfigLoaded)));
}

TEST_F(StartupTest, AnExistingConfigIsReadAndLeftUntouched) {
  // Every line uses a different form the loader has to accept: a comment, a plus sign, an export
  // prefix with blanks around the equals sign and a trailing comment, a colon as separator,
  // leading zeros, and both kinds of quotes. All lines end in CRLF, and a carriage return left in
  // a value would break the comparison with the summary line.
  const std::string content =
      "# edited by hand\r\n"
      "MEMORY_TIMEOUT=+90\r\n"
      "export MEMORY_CLEANUP_INTERVAL = 0   # no clean-up thread\r\n"
      "MAX_RECORDS: 007\r\n"
      "PORT=1\r\n"
      "OIDC_AUTHORIZE_ENDPOINT='connect/token'\r\n"
      "LOG_FILE=\"service.log\"\r\n"
      "OVERRIDE_HOST=https://radius.example/\r\n";
  ASSERT_TRUE(directory().WriteConfig(content));

  auto running = support::StartServing(directory());
  ASSERT_TRUE(running) << running.error().message;
  auto stopped = running->process.InterruptAndWait();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->exit_code, 0) << stopped->Describe();

  // The expected values after parsing: "+90" becomes 90, "007" becomes 7 and the quotes are gone.
  // PORT=1 from the file does not appear, because the port comes from the environment here as
  // well.
  const std::string loaded = std::string(kConfigLoaded) +
                             "{MemoryTimeout:90 MemoryCleanupInterval:0 MaxRecords:7 Port:" +
                             std::to_string(running->port) +
                             " OIDCAuthorizeEndpoint:connect/token LogFile:service.log "
                             "OverrideHost:https://radius.example/}";
  const std::string standard_error = running->process.Stderr();
  // One line only: with a config file present, the notice about generating defaults must not
  // appear.
  EXPECT_TRUE(std::regex_match(standard_error, std::regex(EarlyLine(loaded)))) << standard_error;

  auto after = support::ReadWholeFile(directory().PathBesideBinary("config"));
  ASSERT_TRUE(after) << after.error().message;
  // Comparing all bytes would reveal a file that was rewritten with the same settings but other
  // line ends, spacing or comments.
  EXPECT_EQ(*after, content);
  // LOG_FILE from the file has to take effect: the log is created under the configured name, and
  // nothing is left under the default one.
  EXPECT_TRUE(support::PathExists(directory().PathBesideBinary("service.log")));
  EXPECT_FALSE(support::PathExists(directory().LogFilePath()));
}

TEST_F(StartupTest, OptionalSettingsOfTheFileAreInForceAndTheEnvironmentWinsOverThem) {
  // The defaults have to be included, since a config without the required keys ends the start-up.
  ASSERT_TRUE(directory().WriteConfig(std::string(kDefaultConfig) +
                                      "OIDC_USER_MATCH=casefold\nALLOWED_CALLERS=10.0.0.0/8\n"));

  auto running =
      support::StartServing(directory(), {.environment = {{"ALLOWED_CALLERS", "127.0.0.0/8"}}});
  ASSERT_TRUE(running) << running.error().message;
  // The file's caller gate would refuse this test's address; the environment's lets it through.
  auto answer = support::HttpGet(running->port, "/checkStatus?uuid=unknown");
  ASSERT_TRUE(answer) << answer.error().message;
  // Only a refusal by the caller gate matters here. The identifier is unknown to the service, so
  // the test leaves open which other status the answer carries.
  EXPECT_NE(answer->status, 403) << answer->body;
  auto stopped = running->process.InterruptAndWait();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->exit_code, 0) << stopped->Describe();

  // Shows the value in force for each setting: the match mode from the file and the address range
  // from the environment. The line feed at the end makes sure that no further setting follows in
  // the list.
  EXPECT_THAT(running->process.Stderr(),
              HasSubstr("Optional settings in force: OIDC_USER_MATCH=casefold, "
                        "ALLOWED_CALLERS=127.0.0.0/8\n"));
}

// A key of the file that the service does not read itself still reaches the process environment,
// where the system reads it: a time zone given in the file dates the log's lines.
TEST_F(StartupTest, AKeyOfTheFileReachesWhatTheSystemReadsFromTheEnvironment) {
  // In a POSIX TZ value the offset is what must be added to local time to reach UTC, so "UTC-12"
  // means twelve hours ahead of UTC, not behind.
  constexpr std::time_t kTwelveHours = 12 * 60 * 60;
  // Seconds allowed between the logged line and the clock reading below. Two minutes leave room
  // for a slow start but are far less than the twelve hours by which a line stamped in UTC would
  // be off.
  constexpr std::time_t kSlack = 120;
  ASSERT_TRUE(directory().WriteConfig(std::string(kDefaultConfig) + "TZ=UTC-12\n"));

  auto running = support::StartServing(directory(), {});
  ASSERT_TRUE(running) << running.error().message;
  const std::time_t twelve_hours_ahead = std::time(nullptr) + kTwelveHours;
  auto stopped = running->process.InterruptAndWait();
  ASSERT_TRUE(stopped) << stopped.error().message;

  const std::string standard_error = running->process.Stderr();
  std::smatch date;
  // Searches rather than matches, because the notice and the values stand around this part of the
  // output. The six groups are the date and time of the line logged after the file was loaded.
  ASSERT_TRUE(std::regex_search(
      standard_error, date,
      std::regex(R"((\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) Configuration loaded)")))
      << standard_error;
  std::tm logged{};
  // std::tm counts years from 1900 and months from 0, so 2026/12 is stored as 126 and 11. The
  // fields not set here stay zero from the initialisation.
  logged.tm_year = std::stoi(date[1]) - 1900;
  logged.tm_mon = std::stoi(date[2]) - 1;
  logged.tm_mday = std::stoi(date[3]);
  logged.tm_hour = std::stoi(date[4]);
  logged.tm_min = std::stoi(date[5]);
  logged.tm_sec = std::stoi(date[6]);
  // Read as UTC: the difference to UTC twelve hours ahead is then only the time between the two.
  EXPECT_LE(std::abs(timegm(&logged) - twelve_hours_ahead), kSlack) << standard_error;
}

// Starts the binary from another folder than its own. Resolving either name against the working
// directory would put the file in "elsewhere", so the test checks both that the files are beside
// the binary and that they are missing there.
TEST_F(StartupTest, ConfigAndLogFileLieBesideTheBinaryWhateverTheWorkingDirectory) {
  auto elsewhere = directory().MakeDirectory("elsewhere");
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;

  auto running = support::StartServing(directory(), {.working_directory = *elsewhere});
  ASSERT_TRUE(running) << running.error().message;
  auto answer = support::HttpGet(running->port, "/alive");
  ASSERT_TRUE(answer) << answer.error().message;
  auto stopped = running->process.InterruptAndWait();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->exit_code, 0) << stopped->Describe();

  EXPECT_TRUE(support::PathExists(directory().PathBesideBinary("config")));
  EXPECT_TRUE(support::PathExists(directory().LogFilePath()));
  EXPECT_FALSE(support::PathExists(*elsewhere + "/config"));
  EXPECT_FALSE(support::PathExists(*elsewhere + "/quenlith.log"));
}

// ---------------------------------------------------------------------------------------------
// Fatal start-up failures: one early line on standard error, status 1, no log file in use.

struct FatalCase {
  std::string name;
  // Unset and empty are different cases: without a value the service finds no file and generates
  // the defaults, whereas "" writes an empty file that sets none of the required keys.
  std::optional<std::string> config;  // written beforehand when set
  std::vector<std::pair<std::string, std::string>> environment;
  // Goes into the regex as it stands, so literal text has to pass through RegexLiteral first.
  // Cases whose ending depends on the system append ".+" after the escaped part.
  std::string message_pattern;  // regex of the fatal message, after the date and time
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FatalCase& c, std::ostream* out) { *out << c.name; }

class FatalStartTest : public ServiceTest, public ::testing::WithParamInterface<FatalCase> {};

// The process must give up by itself with status 1, having printed nothing but the starting line
// on standard output and without creating the default log file.
TEST_P(FatalStartTest, EndsWithStatusOneAndTheLastLineOnStandardError) {
  const FatalCase& c = GetParam();
  // Tests whether a value is present, not whether it has text, so the empty config is written too.
  if (c.config) {
    ASSERT_TRUE(directory().WriteConfig(*c.config));
  }
  auto process = Launch({.environment = c.environment});
  ASSERT_TRUE(process) << process.error().message;
  auto status = process->WaitForExit();
  ASSERT_TRUE(status) << c.name << ": " << status.error().message;

  EXPECT_EQ(status->exit_code, 1) << c.name << ": " << status->Describe();
  EXPECT_EQ(process->Stdout(), kStarting) << c.name;
  // Lines about generating or loading the config may come before the fatal one, depending on how
  // far the start got, so only the last line is compared.
  const std::vector<std::string> lines = CompleteLines(process->Stderr());
  ASSERT_FALSE(lines.empty()) << c.name;
  EXPECT_TRUE(
      std::regex_match(lines.back(), std::regex(std::string(kStampPattern) + c.message_pattern)))
      << c.name << ": last line of standard error:\n"
      << lines.back();
  // CompleteLines drops text after the last line feed. This check rules out such a remainder, so
  // the line compared above really is the end of the output.
  EXPECT_TRUE(process->Stderr().ends_with("\n")) << c.name;
  EXPECT_FALSE(support::PathExists(directory().LogFilePath())) << c.name;
}

TEST_F(StartupTest, AConfigThatCannotBeReadIsFatal) {
  // A directory takes the place of the config file. The name exists, so the service must not treat
  // it as missing and generate defaults, but it cannot be read as a file either.
  auto made = directory().MakeDirectory("bin/config");
  ASSERT_TRUE(made) << made.error().message;
  auto process = Launch({});
  ASSERT_TRUE(process) << process.error().message;
  auto status = process->WaitForExit();
  ASSERT_TRUE(status) << status.error().message;

  EXPECT_EQ(status->exit_code, 1) << status->Describe();
  const std::vector<std::string> lines = CompleteLines(process->Stderr());
  // Exactly one line: neither the notice about defaults nor a summary of loaded values may come
  // before the failure.
  ASSERT_EQ(lines.size(), 1u) << process->Stderr();
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(std::string(kStampPattern) + "unable to load config file: .+")))
      << lines[0];
  EXPECT_FALSE(support::PathExists(directory().LogFilePath()));
}

// All missing variables are reported together in one message, joined by semicolons in a fixed
// order, rather than one per start. LOG_FILE and OVERRIDE_HOST are part of the generated defaults
// but not of this list, so an empty file does not make them an error.
const char kAllRequiredMissing[] =
    "unable to parse environment variables: env: "
    "required environment variable \"MEMORY_TIMEOUT\" is not set; "
    "required environment variable \"MEMORY_CLEANUP_INTERVAL\" is not set; "
    "required environment variable \"MAX_RECORDS\" is not set; "
    "required environment variable \"PORT\" is not set; "
    "required environment variable \"OIDC_AUTHORIZE_ENDPOINT\" is not set";

// Each case breaks one rule and expects the message for that rule. 2147483648 is one more than a
// signed 32-bit integer holds, hence "out of range" instead of "invalid syntax". In the case of a
// key without separator, the message shows line feeds as a backslash and an n, so it stays on one
// line. The case for OIDC_REQUIRED_GROUPS supplies an issuer, which leaves the missing claim as
// the expected complaint.
INSTANTIATE_TEST_SUITE_P(
    Failures, FatalStartTest,
    ::testing::Values(
        FatalCase{"MAX_RECORDS=abc",
                  std::nullopt,
                  {{"MAX_RECORDS", "abc"}},
                  RegexLiteral("unable to parse environment variables: env: parse error on field "
                               "\"MaxRecords\" of type \"int\": ParseInt32: parsing "
                               "\"abc\": invalid syntax")},
        FatalCase{"MEMORY_TIMEOUT out of range",
                  std::nullopt,
                  {{"MEMORY_TIMEOUT", "2147483648"}},
                  RegexLiteral("unable to parse environment variables: env: parse error on field "
                               "\"MemoryTimeout\" of type \"int\": ParseInt32: parsing "
                               "\"2147483648\": value out of range")},
        FatalCase{"empty config", "", {}, RegexLiteral(kAllRequiredMissing)},
        FatalCase{"unterminated quote",
                  "MEMORY_TIMEOUT=60\nX='abc\nPORT=8099\n",
                  {},
                  RegexLiteral("unable to load config file: unterminated quoted value 'abc")},
        FatalCase{"key without separator",
                  "PORT\nMAX_RECORDS=1\n",
                  {},
                  RegexLiteral("unable to load config file: unexpected character \"\\n\" in "
                               "variable name near \"PORT\\nMAX_RECORDS=1\\n\"")},
        FatalCase{"OIDC_USER_MATCH other",
                  std::nullopt,
                  {{"OIDC_ISSUER", "https://id.example.com"}, {"OIDC_USER_MATCH", "other"}},
                  RegexLiteral("Invalid OIDC_USER_MATCH=\"other\": it must be exact or casefold")},
        FatalCase{"OIDC_REQUIRED_GROUPS without OIDC_GROUPS_CLAIM",
                  std::nullopt,
                  {{"OIDC_ISSUER", "https://id.example.com"}, {"OIDC_REQUIRED_GROUPS", "vpn"}},
                  RegexLiteral("OIDC_REQUIRED_GROUPS needs OIDC_GROUPS_CLAIM: name the claim "
                               "that lists the groups")},
        FatalCase{"OIDC_GROUPS_CLAIM without OIDC_ISSUER",
                  std::nullopt,
                  {{"OIDC_GROUPS_CLAIM", "groups"}},
                  RegexLiteral("OIDC_GROUPS_CLAIM needs OIDC_ISSUER: it applies only when "
                               "identity verification is on")},
        FatalCase{"OIDC_PROMPT none",
                  std::nullopt,
                  {{"OIDC_ISSUER", "https://id.example.com"}, {"OIDC_PROMPT", "none"}},
                  RegexLiteral("Invalid OIDC_PROMPT=\"none\": none cannot work for a sign-in "
                               "that needs a person to sign in")},
        FatalCase{"OIDC_MAX_AGE negative",
                  std::nullopt,
                  {{"OIDC_ISSUER", "https://id.example.com"}, {"OIDC_MAX_AGE", "-1"}},
                  RegexLiteral("Invalid OIDC_MAX_AGE=\"-1\": it must be a whole number of "
                               "seconds, 0 or more")},
        FatalCase{"OIDC_ISSUER without scheme",
                  std::nullopt,
                  {{"OIDC_ISSUER", "id.example.com"}},
                  RegexLiteral("Invalid OIDC_ISSUER=\"id.example.com\": it must be an https or "
                               "http URL with a host and without user, query or fragment")},
        // A file every system has, readable by everyone, stands in for a clients file.
        FatalCase{"OIDC_CLIENTS_FILE readable by others",
                  std::nullopt,
                  {{"OIDC_CLIENTS_FILE", "/etc/passwd"}},
                  RegexLiteral("OIDC_CLIENTS_FILE /etc/passwd must not be readable by other users "
                               "(chmod o-r)")},
        FatalCase{"OIDC_CLIENTS_FILE missing",
                  std::nullopt,
                  {{"OIDC_CLIENTS_FILE", "clients"}},
                  RegexLiteral("Cannot read OIDC_CLIENTS_FILE: open clients: no such file or "
                               "directory")},
        FatalCase{"LISTEN_ADDRESS a host name",
                  std::nullopt,
                  {{"LISTEN_ADDRESS", "svc.example.com"}},
                  RegexLiteral("Invalid LISTEN_ADDRESS=\"svc.example.com\": it must be an IPv4 or "
                               "IPv6 address, or localhost")},
        FatalCase{"LISTEN_ADDRESS with a port",
                  std::nullopt,
                  {{"LISTEN_ADDRESS", "127.0.0.1:8099"}},
                  RegexLiteral("Invalid LISTEN_ADDRESS=\"127.0.0.1:8099\": it must be an IPv4 or "
                               "IPv6 address, or localhost")},
        FatalCase{"LOG_FILE empty",
                  std::nullopt,
                  {{"LOG_FILE", ""}},
                  RegexLiteral("Failed to open log file: ") + ".+"},
        FatalCase{"LOG_FILE in a missing directory",
                  std::nullopt,
                  {{"LOG_FILE", "missing/quenlith.log"}},
                  RegexLiteral("Failed to open log file: ") + ".+"}),
    [](const ::testing::TestParamInfo<FatalCase>& param_info) {
      // Characters that GoogleTest does not allow in names become underscores: "MAX_RECORDS=abc"
      // turns into "MAX_RECORDS_abc". Two cases that differ only in such characters would collide.
      std::string name;
      for (char c : param_info.param.name) {
        name += text::IsAsciiAlphanumeric(c) ? c : '_';
      }
      return name;
    });

}  // namespace
}  // namespace quenlith::e2e
