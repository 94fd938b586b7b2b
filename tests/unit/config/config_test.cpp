#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "config/settings_snapshot.h"
#include "logging/process_logger.h"
#include "support/captured_log.h"

namespace quenlith::config {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Runs each test in a fresh temporary working directory, as the service runs in its own.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quenlith-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(directory_);
    logging::SetProcessLoggerOutput(&sink_, logging::Layout::kEarly);
  }

  void TearDown() override {
    logging::SetProcessLoggerOutput(nullptr, logging::Layout::kEarly);
    fs::current_path(previous_);
    fs::remove_all(directory_);
  }

  fs::path directory_;
  fs::path previous_;
  support::CapturedLog sink_;
};

constexpr char kDefaultRecord[] =
    "{MemoryTimeout:60 MemoryCleanupInterval:30 MaxRecords:1000 Port:8099 "
    "OIDCAuthorizeEndpoint:OidcToken.aspx LogFile:quenlith.log OverrideHost:}";

TEST(FormatConfigTest, FieldsInRecordOrder) {
  EXPECT_EQ(FormatConfig(Config{60, 30, 1000, "8099", "OidcToken.aspx", "quenlith.log", ""}),
            kDefaultRecord);
  EXPECT_EQ(FormatConfig(Config{}),
            "{MemoryTimeout:0 MemoryCleanupInterval:0 MaxRecords:0 Port: OIDCAuthorizeEndpoint: "
            "LogFile: OverrideHost:}");
  EXPECT_EQ(FormatConfig(Config{-1, -2147483648LL, 7, "a b", "{x}", "/var/log/q.log", "h/"}),
            "{MemoryTimeout:-1 MemoryCleanupInterval:-2147483648 MaxRecords:7 Port:a b "
            "OIDCAuthorizeEndpoint:{x} LogFile:/var/log/q.log OverrideHost:h/}");
}

TEST_F(LoadConfigTest, FirstStartWritesDefaultsAndLoadsThem) {
  const mode_t previous_mask = ::umask(022);
  SettingsSnapshot settings;
  Result<Config> got = LoadConfigFrom("config", settings);
  ::umask(previous_mask);

  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, (Config{60, 30, 1000, "8099", "OidcToken.aspx", "quenlith.log", ""}));
  EXPECT_EQ(ReadFile(directory_ / "config"),
            "MEMORY_TIMEOUT=60\nMEMORY_CLEANUP_INTERVAL=30\nMAX_RECORDS=1000\nPORT=8099\n"
            "OIDC_AUTHORIZE_ENDPOINT=OidcToken.aspx\nLOG_FILE=quenlith.log\nOVERRIDE_HOST=\n");
  struct stat info {};
  ASSERT_EQ(::stat("config", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);  // it may hold a password
  const std::vector<std::string> want_lines = {
      "Config file not found, generating defaults at 'config'\n",
      std::string("Configuration loaded successfully: ") + kDefaultRecord + "\n"};
  EXPECT_EQ(sink_.Messages(), want_lines);
}

TEST_F(LoadConfigTest, ExistingFileIsReadAndNeverRewritten) {
  const std::string content =
      "# site settings\r\nMEMORY_TIMEOUT=5\r\nMEMORY_CLEANUP_INTERVAL=0\r\nMAX_RECORDS=10\r\n"
      "PORT=80\r\nOIDC_AUTHORIZE_ENDPOINT=token\r\nEXTRA=1\r\n";
  WriteFile("config", content);
  SettingsSnapshot settings;
  Result<Config> got = LoadConfigFrom("config", settings);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, (Config{5, 0, 10, "80", "token", "quenlith.log", ""}));
  EXPECT_EQ(ReadFile("config"), content);
  ASSERT_EQ(sink_.Messages().size(), 1u);
  EXPECT_EQ(sink_.Messages()[0],
            "Configuration loaded successfully: {MemoryTimeout:5 MemoryCleanupInterval:0 "
            "MaxRecords:10 Port:80 OIDCAuthorizeEndpoint:token LogFile:quenlith.log "
            "OverrideHost:}\n");
  // Every key of the file reaches the snapshot, the unknown one too.
  EXPECT_EQ(settings.Find("EXTRA"), "1");
}

TEST_F(LoadConfigTest, VariableAlreadyInTheEnvironmentWins) {
  SettingsSnapshot settings({"PORT=9000", "OVERRIDE_HOST=https://q.example/"});
  Result<Config> got = LoadConfigFrom("config", settings);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->Port, "9000");
  EXPECT_EQ(got->OverrideHost, "https://q.example/");
  EXPECT_EQ(got->MemoryTimeout, 60);
}

TEST_F(LoadConfigTest, Failures) {
  const struct {
    std::string name;
    std::string file;  // written to "config" unless empty
    bool config_is_directory;
    std::string path;
    std::string error;
  } cases[] = {
      {"empty file", "\n", false, "config",
       "unable to parse environment variables: env: required environment variable "
       "\"MEMORY_TIMEOUT\" is not set; required environment variable \"MEMORY_CLEANUP_INTERVAL\" "
       "is not set; required environment variable \"MAX_RECORDS\" is not set; required "
       "environment variable \"PORT\" is not set; required environment variable "
       "\"OIDC_AUTHORIZE_ENDPOINT\" is not set"},
      {"syntax", "PORT=1\nX='abc\nY=2\n", false, "config",
       "unable to load config file: unterminated quoted value 'abc"},
      {"directory", "", true, "config", "unable to load config file: read config: is a directory"},
      {"no folder", "", false, "missing/config",
       "unable to create config file: open missing/config: no such file or directory"},
  };
  for (const auto& c : cases) {
    fs::remove_all("config");
    if (c.config_is_directory) {
      fs::create_directory("config");
    } else if (!c.file.empty()) {
      WriteFile("config", c.file);
    }
    SettingsSnapshot settings;
    Result<Config> got = LoadConfigFrom(c.path, settings);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }
}

TEST_F(LoadConfigTest, SyntaxErrorPlacesNothing) {
  WriteFile("config", "PORT=1\nA=\"open\n");
  SettingsSnapshot settings({"KEEP=1"});
  ASSERT_FALSE(LoadConfigFrom("config", settings).has_value());
  const std::span<const std::string> entries = settings.Entries();
  EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.end()),
            std::vector<std::string>{"KEEP=1"});
}

TEST_F(LoadConfigTest, MissingFolderIsReportedAfterTheGeneratingLine) {
  SettingsSnapshot settings;
  ASSERT_FALSE(LoadConfigFrom("missing/config", settings).has_value());
  EXPECT_EQ(
      sink_.Messages(),
      std::vector<std::string>{"Config file not found, generating defaults at 'missing/config'\n"});
}

// LoadConfig starts from the real process environment, leaves it as it was and ends the process
// on failure, so it runs in a child process.
TEST_F(LoadConfigTest, LoadConfigSharesTheFileWithTheProcessEnvironmentAndEndsOnFailure) {
  logging::SetProcessLoggerOutput(nullptr, logging::Layout::kEarly);
  const auto load_and_print = [] {
    for (const char* name : {"MEMORY_TIMEOUT", "MEMORY_CLEANUP_INTERVAL", "MAX_RECORDS",
                             "OIDC_AUTHORIZE_ENDPOINT", "LOG_FILE", "OVERRIDE_HOST"}) {
      ::unsetenv(name);
    }
    ::setenv("PORT", "9123", 1);
    const LoadedConfig loaded = LoadConfig();
    const char* process_timeout = std::getenv("MEMORY_TIMEOUT");
    std::fprintf(stderr, "port=%s timeout=%s process timeout=%s\n", loaded.config.Port.c_str(),
                 loaded.settings.Find("MEMORY_TIMEOUT").value_or("unset").c_str(),
                 process_timeout == nullptr ? "unset" : process_timeout);
    std::exit(0);
  };
  EXPECT_EXIT(load_and_print(), ::testing::ExitedWithCode(0),
              "Config file not found, generating defaults at 'config'\n"
              "[0-9/]+ [0-9:]+ Configuration loaded successfully: \\{MemoryTimeout:60 "
              "MemoryCleanupInterval:30 MaxRecords:1000 Port:9123 .*\n"
              "port=9123 timeout=60 process timeout=60\n");

  fs::remove_all("config");
  fs::create_directory("config");
  EXPECT_EXIT(LoadConfig(), ::testing::ExitedWithCode(1),
              "[0-9/]+ [0-9:]+ unable to load config file: read config: is a directory\n");
}

}  // namespace
}  // namespace quenlith::config
