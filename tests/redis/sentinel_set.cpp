/*
 * Runs a primary, a replica and three sentinels as real processes on loopback, for tests that
 * break one of them. Start reserves the ports, launches the processes in that order and then polls
 * the primary and each sentinel before it hands the set over. Process numbers are shared by
 * `ports_` and `processes_`: 0 is the primary, 1 the replica, 2 to 4 the sentinels. Questions to
 * the servers go through Ask, which connects anew each time, so a process that died earlier leaves
 * no broken connection behind.
 */
#include "redis/sentinel_set.h"

#include <hiredis/hiredis.h>

#include <fstream>
#include <thread>
#include <utility>

#include "support/service_under_test.h"

namespace quenlith::redis {
namespace {

constexpr std::string_view kRedisServer = "/usr/bin/redis-server";
constexpr std::string_view kRedisSentinel = "/usr/bin/redis-sentinel";
constexpr int kProcesses = 5;
// Pace of polling while waiting for the servers; only bounds how soon a change is noticed.
constexpr std::chrono::milliseconds kPollInterval{20};
// How long a silent primary counts as up for the sentinels: short, so a test's failover is quick,
// yet long enough that a busy test machine missing one answer does not start a failover of its
// own before the test's.
constexpr std::string_view kDownAfter = "2000";

// hiredis allocates replies itself, so they must go back through freeReplyObject and not `delete`.
struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// One command on a fresh connection; null when there is no answer.
Reply Ask(std::uint16_t port, const std::optional<std::string>& password,
          const std::vector<std::string>& arguments) {
  const timeval limit{.tv_sec = 1, .tv_usec = 0};
  std::unique_ptr<redisContext, void (*)(redisContext*)> context(
      redisConnectWithTimeout("127.0.0.1", port, limit), &redisFree);
  // hiredis reports a failed connection in `err` on a context that is not null; null means that no
  // context could be made. Both have to be checked.
  if (!context || context->err != 0) {
    return nullptr;
  }
  // The limit given while connecting does not cover commands. Without this one, a process stopped
  // by SIGSTOP would block the caller for good.
  redisSetTimeout(context.get(), limit);
  if (password) {
    // `%b` takes a pointer and a size, so a password with spaces or percent signs remains a single
    // argument.
    Reply auth(static_cast<redisReply*>(
        redisCommand(context.get(), "AUTH %b", password->data(), password->size())));
    if (!auth || auth->type == REDIS_REPLY_ERROR) {
      return nullptr;
    }
  }
  std::vector<const char*> pointers;
  std::vector<std::size_t> sizes;
  for (const std::string& argument : arguments) {
    pointers.push_back(argument.data());
    sizes.push_back(argument.size());
  }
  // The reply does not depend on the context, so it stays valid after the context is freed on
  // return.
  return Reply(static_cast<redisReply*>(redisCommandArgv(
      context.get(), static_cast<int>(pointers.size()), pointers.data(), sizes.data())));
}

// Accepts a null reply and error replies as "not so", which lets the polling loops treat a
// sentinel that is not ready like one with an incomplete view.
bool ArrayOf(const Reply& reply, std::size_t size) {
  return reply && reply->type == REDIS_REPLY_ARRAY && reply->elements == size;
}

}  // namespace

Result<std::unique_ptr<SentinelSet>> SentinelSet::Start(
    std::optional<std::string> sentinel_password) {
  auto set = std::unique_ptr<SentinelSet>(new SentinelSet());
  set->sentinel_password_ = std::move(sentinel_password);
  // All five ports are reserved before anything starts, because the processes refer to each other:
  // the replica and the sentinels are told the primary's port.
  for (int i = 0; i < kProcesses; ++i) {
    auto port = support::ReservedPort::Open();
    if (!port) {
      return std::unexpected(port.error());
    }
    set->ports_.push_back(std::move(*port));
  }
  auto directory = support::TempDir::Create("quenlith-sentinel-");
  if (!directory) {
    return std::unexpected(directory.error());
  }
  set->directory_.emplace(std::move(*directory));
  // Launch fills these slots by index, so they must exist before its first call.
  set->processes_.resize(kProcesses);
  const std::vector<std::string> common{"--bind",       "127.0.0.1", "--save",     "",
                                        "--appendonly", "no",        "--loglevel", "warning"};
  std::vector<std::string> primary{"--port", std::to_string(set->primary_port())};
  primary.insert(primary.end(), common.begin(), common.end());
  // Launch returns only once the process accepts connections, so the primary is reachable before
  // the replica and the sentinels look for it.
  if (auto launched = set->Launch(0, std::string(kRedisServer), primary); !launched) {
    return std::unexpected(launched.error());
  }
  std::vector<std::string> replica{"--port", std::to_string(set->replica_port()), "--replicaof",
                                   "127.0.0.1", std::to_string(set->primary_port())};
  replica.insert(replica.end(), common.begin(), common.end());
  if (auto launched = set->Launch(1, std::string(kRedisServer), replica); !launched) {
    return std::unexpected(launched.error());
  }
  for (int s = 0; s < 3; ++s) {
    // A sentinel rewrites its configuration file, so each has one of its own.
    const std::string config = set->directory_->PathOf("sentinel-" + std::to_string(s) + ".conf");
    std::ofstream file(config);
    // The 2 at the end of the monitor line is the quorum: two of the three sentinels must agree
    // that the primary is down. One sentinel may therefore be missing and a failover can still
    // begin.
    file << "port " << set->sentinel_port(s) << "\nbind 127.0.0.1\n"
         << "sentinel monitor " << kPrimaryName << " 127.0.0.1 " << set->primary_port() << " 2\n"
         << "sentinel down-after-milliseconds " << kPrimaryName << " " << kDownAfter << "\n"
         << "sentinel failover-timeout " << kPrimaryName << " 10000\n";
    // `requirepass` protects this sentinel, and `sentinel-pass` is what it presents to the others.
    // All three share one password, so both lines are needed for them to talk to each other.
    if (set->sentinel_password_) {
      file << "requirepass " << *set->sentinel_password_ << "\nsentinel sentinel-pass "
           << *set->sentinel_password_ << "\n";
    }
    // Closing flushes the text to disk; the sentinel launched next reads the file at start-up.
    file.close();
    if (auto launched = set->Launch(2 + s, std::string(kRedisSentinel), {config}); !launched) {
      return std::unexpected(launched.error());
    }
  }
  if (auto replicated = set->WaitReplicated(); !replicated) {
    return std::unexpected(replicated.error());
  }
  if (auto watched = set->WaitUntilWatched(); !watched) {
    return std::unexpected(watched.error());
  }
  return set;
}

std::string SentinelSet::Url() const {
  std::string url = "redis-sentinel://";
  for (int s = 0; s < 3; ++s) {
    url += (s == 0 ? "127.0.0.1:" : ",127.0.0.1:") + std::to_string(sentinel_port(s));
  }
  return url + "/" + std::string(kPrimaryName);
}

// `process` must be 0 to 4 and already launched.
Result<void> SentinelSet::Signal(int process, int signal_number) {
  return processes_[process]->SendSignal(signal_number);
}

Result<void> SentinelSet::Launch(int process, const std::string& executable,
                                 std::vector<std::string> arguments) {
  // By convention the first argument is the program itself, so the callers pass only what follows
  // it.
  arguments.insert(arguments.begin(), executable);
  const std::string stem = directory_->PathOf("process-" + std::to_string(process));
  auto child = support::ChildProcess::Spawn({.executable = executable,
                                             .argv = std::move(arguments),
                                             .environment = support::MinimalEnvironment(),
                                             .working_directory = directory_->path(),
                                             .stdout_path = stem + ".out",
                                             .stderr_path = stem + ".err"});
  if (!child) {
    return std::unexpected(child.error());
  }
  processes_[process].emplace(std::move(*child));
  const std::uint16_t port = ports_[process].port();
  const auto give_up = std::chrono::steady_clock::now() + support::kServiceBound;
  while (!support::AcceptsConnections("127.0.0.1", port)) {
    // A process that has already exited fails at once instead of using up the whole bound, and its
    // output goes into the message because it usually tells why.
    if (!processes_[process]->IsRunning() || std::chrono::steady_clock::now() > give_up) {
      return Fail(executable + " did not start: " + processes_[process]->Stdout() +
                  processes_[process]->Stderr());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return {};
}

Result<void> SentinelSet::WaitReplicated() {
  const auto give_up = std::chrono::steady_clock::now() + support::kServiceBound;
  while (std::chrono::steady_clock::now() < give_up) {
    Reply reply = Ask(primary_port(), std::nullopt, {"WAIT", "1", "1000"});
    // No answer, an error reply and a count of zero all lead to another try until the bound
    // passes.
    if (reply && reply->type == REDIS_REPLY_INTEGER && reply->integer >= 1) {
      return {};
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return Fail("the replica did not catch up with the primary");
}

Result<void> SentinelSet::WaitUntilWatched() const {
  const auto give_up = std::chrono::steady_clock::now() + support::kServiceBound;
  // Each sentinel must list the two others and the one replica. A sentinel that does not know the
  // replica has nothing to promote, and too few acquainted sentinels cannot agree on a failover.
  // The three share one deadline, so a slow first one leaves less time for the rest.
  for (int s = 0; s < 3; ++s) {
    while (!ArrayOf(Ask(sentinel_port(s), sentinel_password_,
                        {"SENTINEL", "SENTINELS", std::string(kPrimaryName)}),
                    2) ||
           !ArrayOf(Ask(sentinel_port(s), sentinel_password_,
                        {"SENTINEL", "REPLICAS", std::string(kPrimaryName)}),
                    1)) {
      if (std::chrono::steady_clock::now() > give_up) {
        return Fail("the sentinels did not find each other and the replica");
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  return {};
}

// `index` counts sentinels from 0 to 2, not processes. An unreachable sentinel or one without a
// usable answer gives nullopt, so a caller can simply ask again.
std::optional<std::uint16_t> SentinelSet::PrimaryPortSaidBy(int index) const {
  Reply reply = Ask(sentinel_port(index), sentinel_password_,
                    {"SENTINEL", "get-master-addr-by-name", std::string(kPrimaryName)});
  if (!ArrayOf(reply, 2) || reply->element[1]->type != REDIS_REPLY_STRING) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(std::stoi(reply->element[1]->str));
}

}  // namespace quenlith::redis
