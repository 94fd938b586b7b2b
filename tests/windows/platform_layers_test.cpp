// The Windows platform layers against the real system (run under Wine in CI).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/output.h"
#include "platform/process.h"
#include "platform/windows_text.h"

namespace quenlith::platform {
namespace {

// Runs text conversion, file, directory, log and environment calls against the operating system
// and checks their results and error texts. The file tests share a fixture that makes a folder
// before each test, hands out UTF-8 paths inside it and deletes it afterwards, so a test has to
// close its handles and leave the folder before it ends. Calls that can fail return either a value
// or an error with a message, so tests assert on the outcome before reading it. Variables set by
// the environment test belong to the whole process and stay set after it.
TEST(WindowsTextTest, ConvertsBetweenUtf8AndUtf16BothWays) {
  // The emoji lies beyond the 16-bit range, so it needs a surrogate pair in UTF-16 and four bytes
  // in UTF-8.
  const std::vector<std::string> samples = {"", "quenlith", "Grüße", "日本語", "emoji 😀", "a\nb"};
  for (const std::string& sample : samples) {
    EXPECT_EQ(windows::Narrow(windows::Widen(sample)), sample) << "sample: " << sample;
  }
  // A round trip would also pass if both directions were wrong in matching ways, so one result is
  // compared with a wide literal: 7 UTF-8 bytes become 5 units.
  EXPECT_EQ(windows::Widen("Grüße"), L"Grüße");
}

TEST(WindowsTextTest, SystemErrorTextHasNoLineBreakAndFallsBackToTheCode) {
  constexpr std::uint32_t kAccessDenied = 5;
  const std::string text = windows::SystemErrorText(kAccessDenied);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  constexpr std::uint32_t kNoSuchCode = 0x2fffffff;
  // With no system text for the code, the number itself is printed in decimal: 0x2fffffff is
  // 805306367.
  EXPECT_EQ(windows::SystemErrorText(kNoSuchCode), "winapi error #805306367");
}

// A fresh folder with a non-ASCII name, removed afterwards.
class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() /
        std::filesystem::path(windows::Widen(
            "quenlith-tést-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed())));
    // The seed is the same for the tests of one iteration, so they share this path; deleting first
    // gives each an empty folder even after an aborted run.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string PathOf(std::string_view name) const {
    return windows::Narrow((folder_ / std::filesystem::path(windows::Widen(name))).wstring());
  }

 private:
  std::filesystem::path folder_;
};

using ProcessTest = ScratchFolder;

TEST_F(ProcessTest, WritesReadsAndProbesFilesWithUtf8NamesByteForByte) {
  const std::string path = PathOf("cönfig");
  EXPECT_EQ(ProbeFile(path), FileProbe::kMissing);
  // A bare line feed, a CRLF pair, a control byte and 0xff, which is never valid UTF-8, would
  // expose any newline translation or text decoding on the way.
  const std::string bytes = "PORT=8099\nLOG_FILE=log\r\n\x01\xff";
  ASSERT_TRUE(WriteWholeFile(path, bytes, FileAccess::kOwnerOnly).has_value());
  EXPECT_EQ(ProbeFile(path), FileProbe::kExists);
  auto read = ReadWholeFile(path);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, bytes);
  // The second write must truncate: overwriting only the first five bytes would read back as
  // "short8099" and the rest of the old content.
  ASSERT_TRUE(WriteWholeFile(path, "short", FileAccess::kOwnerOnly).has_value());
  EXPECT_EQ(ReadWholeFile(path).value_or(""), "short");
}

TEST_F(ProcessTest, FileFailuresNameTheOperationAndThePath) {
  const std::string missing = PathOf("no-such-dir") + "\\config";
  // Here the parent folder is absent too, which Windows reports with a different error code than
  // an absent file; both must count as missing.
  EXPECT_EQ(ProbeFile(missing), FileProbe::kMissing);
  auto read = ReadWholeFile(missing);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().message.starts_with("open " + missing + ": ")) << read.error().message;
  auto written = WriteWholeFile(missing, "x", FileAccess::kOwnerOnly);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().message.starts_with("open " + missing + ": "))
      << written.error().message;
}

// A clients or key file must be a small file on disk: a device has no end to read to.
TEST_F(ProcessTest, APrivateFileIsASmallFileOnDisk) {
  const std::string small = PathOf("clients");
  ASSERT_TRUE(WriteWholeFile(small, "radius-vpn client_secret_basic x\n", FileAccess::kOwnerOnly));
  auto read = ReadPrivateFile(small, 64);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->content, "radius-vpn client_secret_basic x\n");
  EXPECT_FALSE(read->readable_by_others);

  // The file holds 33 bytes, so it passes the limit of 64 above and exceeds the limit of 8 here.
  auto large = ReadPrivateFile(small, 8);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().message, small + " is larger than 8 bytes");
  auto device = ReadPrivateFile("NUL", 64);
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().message, "NUL is not a regular file");
}

TEST_F(ProcessTest, ChangesIntoAFolderWithAUtf8Name) {
  const auto before = std::filesystem::current_path();
  const std::string folder = PathOf("sub-ü");
  std::filesystem::create_directory(std::filesystem::path(windows::Widen(folder)));
  ASSERT_TRUE(ChangeDirectory(folder).has_value());
  EXPECT_EQ(windows::Narrow(std::filesystem::current_path().wstring()), folder);
  // Windows does not delete a folder that is a process's current directory, so the old one is
  // restored before TearDown removes the tree.
  std::filesystem::current_path(before);
  auto failed = ChangeDirectory(PathOf("missing"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("chdir ")) << failed.error().message;
}

TEST_F(ProcessTest, AppendedLogLinesKeepTheirLineFeeds) {
  const std::string path = PathOf("quenlith.log");
  ASSERT_TRUE(WriteWholeFile(path, "old\n", FileAccess::kOwnerOnly).has_value());
  auto handle = OpenAppend(path);
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  EXPECT_TRUE(WriteOnce(*handle, "first line\n"));
  EXPECT_TRUE(WriteOnce(*handle, "second line\n"));
  EXPECT_FALSE(IsTerminal(*handle));
  // The handle is closed before the file is read back and before TearDown deletes it.
  CloseFile(*handle);
  EXPECT_EQ(ReadWholeFile(path).value_or(""), "old\nfirst line\nsecond line\n");
}

TEST(ProcessEnvironmentTest, SetVariablesShowInTheSnapshot) {
  struct Case {
    std::string name;
    std::string value;
  };
  // An empty value must still appear as "NAME=", although the C runtime's own setter treats it as
  // removal. With "a=b" the entry holds two equals signs, and the name ends at the first.
  const std::vector<Case> cases = {
      {"QUENLITH_TEST_PLAIN", "8099"},
      {"QUENLITH_TEST_UTF8", "Grüße"},
      {"QUENLITH_TEST_EMPTY", ""},
      {"QUENLITH_TEST_EQUALS", "a=b"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetEnvironmentVariable(c.name, c.value).has_value()) << c.name;
    const auto snapshot = EnvironmentSnapshot();
    EXPECT_NE(std::find(snapshot.begin(), snapshot.end(), c.name + "=" + c.value), snapshot.end())
        << "variable " << c.name;
  }
  // Windows keeps hidden entries such as "=C:=C:\dir" for the current directory of each drive; the
  // snapshot has to leave them out.
  for (const std::string& entry : EnvironmentSnapshot()) {
    EXPECT_FALSE(entry.starts_with("=")) << entry;
  }
}

TEST(ProcessEnvironmentTest, RefusesNamesAndValuesTheEnvironmentCannotHold) {
  // The explicit length 3 keeps the embedded zero; without it the strings would end there and
  // become the valid "A" and "x".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "x"}, {"A=B", "x"}, {std::string("A\0B", 3), "x"}, {"A", std::string("x\0y", 3)}};
  for (const auto& [name, value] : cases) {
    auto set = SetEnvironmentVariable(name, value);
    ASSERT_FALSE(set.has_value()) << "name " << name;
    EXPECT_EQ(set.error().message, "setenv: invalid argument");
  }
}

TEST_F(ProcessTest, ExecutablePathIsTheFullPathOfThisTestProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  // The suffix is the file name of the test binary, so renaming the build target means changing it
  // here as well.
  EXPECT_TRUE(path->ends_with("windows_tests.exe")) << *path;
  EXPECT_TRUE(std::filesystem::path(windows::Widen(*path)).is_absolute()) << *path;
}

}  // namespace
}  // namespace quenlith::platform
