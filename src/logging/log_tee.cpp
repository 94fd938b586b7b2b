#include "logging/log_tee.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "logging/date_time.h"
#include "platform/local_time.h"

namespace quenlith::logging {

namespace {

enum Destination : std::size_t { kStandardOutput, kLogFile, kDestinations };

// The file is the record that must be complete; standard output may be the one that is stuck.
constexpr std::array<Destination, kDestinations> kFileFirst{kLogFile, kStandardOutput};

// How long a writer lets lines gather after a write before it writes again: short beside what
// a reader of the log notices, long beside the time between requests under load.
constexpr std::chrono::microseconds kGatherTime{500};

}  // namespace

// Everything the writer threads touch lives here, held by them too: a writer stuck in a write
// that never returns can be left behind at exit without touching a destroyed tee.
struct LogTee::Shared {
  struct Lane {
    platform::FileHandle handle = -1;
    bool active = false;
    std::string pending;
    std::uint64_t queued = 0;   // bytes ever queued
    std::uint64_t written = 0;  // bytes ever taken by the writer and written (or failed)
    std::uint64_t dropped_since_notice = 0;
    std::uint64_t dropped = 0;
    std::uint64_t flush_target = 0;  // `queued` when a flush last asked for the lines
    bool writer_waiting = false;
    bool finished = false;
    std::condition_variable work;
    std::condition_variable progress;
    std::thread writer;
  };

  std::mutex mutex;  // one lock, so both destinations see the lines in the same order
  bool stopping = false;
  std::array<Lane, kDestinations> lanes;
};

namespace {

std::string DropNotice(std::uint64_t dropped) {
  std::string notice;
  AppendDateTime(notice, platform::LocalTime(std::chrono::system_clock::now()));
  notice += ' ';
  notice += std::to_string(dropped);
  notice += " log lines dropped: this output did not keep up\n";
  return notice;
}

void RunWriter(const std::shared_ptr<LogTee::Shared>& shared, LogTee::Shared::Lane& lane) {
  std::string batch;
  std::unique_lock lock(shared->mutex);
  while (true) {
    lane.writer_waiting = true;
    lane.work.wait(lock, [&] { return !lane.pending.empty() || shared->stopping; });
    lane.writer_waiting = false;
    if (lane.pending.empty()) {
      break;
    }
    batch.clear();
    batch.swap(lane.pending);  // the next lines go into the last batch's buffer
    const std::uint64_t dropped = lane.dropped_since_notice;
    lane.dropped_since_notice = 0;
    const std::uint64_t taken = lane.queued;
    lock.unlock();
    if (dropped > 0) {
      platform::WriteOnce(lane.handle, DropNotice(dropped));
    }
    // A failed write loses this batch for this destination only; there is nowhere to report it.
    (void)platform::WriteOnce(lane.handle, batch);
    lock.lock();
    lane.written = taken;
    lane.progress.notify_all();
    // Let the next lines gather for a moment: under load one write then carries many of them,
    // and the threads that log need not wake this one for each line. A flush or the stop cuts
    // the pause short.
    lane.work.wait_for(lock, kGatherTime,
                       [&] { return shared->stopping || lane.flush_target > lane.written; });
  }
  lane.finished = true;
  lane.progress.notify_all();
}

}  // namespace

LogTee::LogTee(platform::FileHandle standard_output, platform::FileHandle log_file,
               std::chrono::milliseconds stuck_output_limit)
    : shared_(std::make_shared<Shared>()), stuck_output_limit_(stuck_output_limit) {
  auto& lanes = shared_->lanes;
  lanes[kStandardOutput].handle = standard_output;
  // Standard output sent to the null device takes every line and shows none: no writer needed.
  lanes[kStandardOutput].active = !platform::IsNullDevice(standard_output);
  lanes[kLogFile].handle = log_file;
  lanes[kLogFile].active = true;
  for (Shared::Lane& lane : lanes) {
    if (lane.active) {
      lane.writer = std::thread([shared = shared_, &lane] { RunWriter(shared, lane); });
    }
  }
}

LogTee::~LogTee() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  for (const Destination destination : kFileFirst) {
    Shared::Lane& lane = shared_->lanes[destination];
    if (lane.active) {
      lane.work.notify_one();
      lane.progress.wait_for(lock, stuck_output_limit_, [&] { return lane.finished; });
    }
  }
  lock.unlock();
  for (Shared::Lane& lane : shared_->lanes) {
    if (!lane.writer.joinable()) {
      continue;
    }
    if (lane.finished) {
      lane.writer.join();
    } else {
      lane.writer.detach();  // stuck in a write that does not return: the process ends without it
    }
  }
}

void LogTee::Write(std::string_view bytes) {
  std::array<Shared::Lane*, kDestinations> to_wake{};
  {
    const std::lock_guard lock(shared_->mutex);
    for (std::size_t i = 0; i < kDestinations; ++i) {
      Shared::Lane& lane = shared_->lanes[i];
      if (!lane.active) {
        continue;
      }
      if (lane.pending.size() + bytes.size() > kQueueLimit) {
        ++lane.dropped;
        ++lane.dropped_since_notice;
        continue;
      }
      lane.pending += bytes;
      lane.queued += bytes.size();
      if (lane.writer_waiting) {
        to_wake[i] = &lane;
      }
    }
  }
  for (Shared::Lane* lane : to_wake) {
    if (lane != nullptr) {
      lane->work.notify_one();
    }
  }
}

void LogTee::Flush() {
  std::unique_lock lock(shared_->mutex);
  for (const Destination destination : kFileFirst) {
    Shared::Lane& lane = shared_->lanes[destination];
    if (!lane.active) {
      continue;
    }
    const std::uint64_t target = lane.queued;
    lane.flush_target = std::max(lane.flush_target, target);
    lane.work.notify_one();
    lane.progress.wait_for(lock, stuck_output_limit_,
                           [&] { return lane.written >= target || lane.finished; });
  }
}

std::uint64_t LogTee::DroppedForStandardOutput() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->lanes[kStandardOutput].dropped;
}

std::uint64_t LogTee::DroppedForLogFile() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->lanes[kLogFile].dropped;
}

void HandleSink::Write(std::string_view bytes) { platform::WriteOnce(handle_, bytes); }

}  // namespace quenlith::logging
