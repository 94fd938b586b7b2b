#include "logging/log_tee.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quenlith::logging {
namespace {

// A temporary file the tee writes as its log file.
class TempLog {
 public:
  TempLog() {
    char path[] = "/tmp/log_tee_test.XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
  }
  ~TempLog() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  TempLog(const TempLog&) = delete;
  TempLog& operator=(const TempLog&) = delete;

  int fd() const { return fd_; }
  std::string Content() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read_end = ends[0];
    write_end = ends[1];
  }
  ~Pipe() {
    CloseRead();
    if (write_end >= 0) {
      ::close(write_end);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void CloseRead() {
    if (read_end >= 0) {
      ::close(read_end);
      read_end = -1;
    }
  }
  // Everything written so far; the write end must be closed first.
  std::string ReadAll() const {
    std::string all;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(read_end, buffer, sizeof buffer)) > 0) {
      all.append(buffer, static_cast<std::size_t>(got));
    }
    return all;
  }
  // Fills the pipe until a write would block, so the next blocking write stalls.
  void Fill() const {
    const int flags = ::fcntl(write_end, F_GETFL);
    ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::write(write_end, chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(write_end, F_SETFL, flags);
  }

  int read_end = -1;
  int write_end = -1;
};

// The stuck-output limit of the tests whose standard output stays stalled: Flush gives up on it
// this soon. Short beside the default, long beside writing a thousand short lines to a file,
// which the fatal end's one flush must finish within.
constexpr std::chrono::milliseconds kShortStuckLimit{200};

// Flushes until the log file holds `size` bytes: with a short limit one Flush may also stop
// waiting for a slow file.
void FlushUntilFileHolds(LogTee& tee, const TempLog& log, std::size_t size) {
  while (log.Content().size() < size) {
    tee.Flush();
  }
}

std::string Line(int writer, int index) {
  return "writer " + std::to_string(writer) + " line " + std::to_string(index) + "\n";
}

// Lines from many threads reach both destinations whole, in the same order, each thread's in its
// own order.
TEST(LogTeeTest, BothDestinationsGetEveryLineInOneOrder) {
  constexpr int kWriters = 4;
  constexpr int kLines = 2000;
  TempLog log;
  Pipe out;
  std::thread reader;
  std::string shown;
  {
    LogTee tee(out.write_end, log.fd());
    reader = std::thread([&] {
      char buffer[65536];
      ssize_t got;
      while ((got = ::read(out.read_end, buffer, sizeof buffer)) > 0) {
        shown.append(buffer, static_cast<std::size_t>(got));
      }
    });
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&tee, w] {
        for (int i = 0; i < kLines; ++i) {
          tee.Write(Line(w, i));
        }
      });
    }
  }
  ::close(out.write_end);
  out.write_end = -1;
  reader.join();

  const std::string written = log.Content();
  EXPECT_EQ(shown, written);
  std::istringstream lines(written);
  std::vector<int> next(kWriters, 0);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    int writer = -1;
    int index = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &writer, &index), 2) << line;
    ASSERT_EQ(index, next[writer]) << "writer " << writer << " out of order";
    ++next[writer];
    ++count;
  }
  EXPECT_EQ(count, kWriters * kLines);
}

// Standard output that nobody reads neither holds the callers nor costs the file a line; what
// does not fit its queue is dropped and counted, and said once it takes lines again.
TEST(LogTeeTest, StalledStandardOutputCostsTheFileNothing) {
  TempLog log;
  Pipe out;
  out.Fill();
  const std::string line(1000, 'a');
  constexpr int kLines = 6000;  // more than kQueueLimit in all
  constexpr std::string_view kLast = "after the stall\n";
  std::string expected;
  {
    LogTee tee(out.write_end, log.fd(), kShortStuckLimit);
    for (int i = 0; i < kLines; ++i) {
      tee.Write(line + "\n");
      expected += line + "\n";
    }
    FlushUntilFileHolds(tee, log, expected.size());
    EXPECT_EQ(log.Content(), expected);
    EXPECT_EQ(tee.DroppedForLogFile(), 0U);
    EXPECT_GT(tee.DroppedForStandardOutput(), 0U);

    // Reading the pipe lets the writer go on; the next batch says how many lines it lost, and
    // the last line written ends what the pipe shows.
    std::thread drain([&] {
      char buffer[65536];
      std::string all;
      ssize_t got;
      while (!all.ends_with(kLast) && (got = ::read(out.read_end, buffer, sizeof buffer)) > 0) {
        all.append(buffer, static_cast<std::size_t>(got));
      }
      EXPECT_NE(all.find(" log lines dropped: this output did not keep up\n"), std::string::npos);
      EXPECT_TRUE(all.ends_with(kLast));
    });
    tee.Write(kLast);
    FlushUntilFileHolds(tee, log, expected.size() + kLast.size());
    drain.join();
    ::close(out.write_end);
    out.write_end = -1;
  }
  EXPECT_TRUE(log.Content().ends_with(kLast));
}

// A standard output whose reader has gone fails each write; the file still gets every line.
TEST(LogTeeTest, BrokenStandardOutputCostsTheFileNothing) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  TempLog log;
  Pipe out;
  out.CloseRead();
  {
    LogTee tee(out.write_end, log.fd());
    tee.Write("one\n");
    tee.Write("two\n");
  }
  EXPECT_EQ(log.Content(), "one\ntwo\n");
  std::signal(SIGPIPE, previous);
}

// A fatal end writes what was queued before it, the fatal line last.
TEST(LogTeeDeathTest, FatalWritesEverythingQueuedFirst) {
  TempLog log;
  EXPECT_EXIT(
      {
        Pipe out;
        out.Fill();  // standard output stalled, as when nobody reads it
        LogTee tee(out.write_end, log.fd(), kShortStuckLimit);
        SetProcessLoggerOutput(&tee, Layout::kEarly);
        for (int i = 0; i < 1000; ++i) {
          tee.Write(Line(0, i));
        }
        Fatal("the end");
      },
      testing::ExitedWithCode(1), "");
  const std::string written = log.Content();
  EXPECT_NE(written.find(Line(0, 0)), std::string::npos);
  EXPECT_NE(written.find(Line(0, 999)), std::string::npos);
  EXPECT_TRUE(written.ends_with(" the end\n")) << written.substr(written.size() - 40);
}

}  // namespace
}  // namespace quenlith::logging
