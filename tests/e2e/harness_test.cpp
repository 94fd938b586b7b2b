// The process-test harness itself, against plain system programs and a scripted peer, so that
// a fault of the harness never reads as a fault of the service.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace quenlith::support {
namespace {

using std::chrono::milliseconds;
using ::testing::UnorderedElementsAre;

// Safety bound for a child or a peer; only a hang comes near it.
constexpr milliseconds kBound{30000};
// Far below the 30 seconds a `/bin/sleep 30` child needs, so a wait with this bound runs out while
// the child is still alive.
constexpr milliseconds kShortBound{200};

class ChildProcessTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so `dir_` holds a directory whenever
  // `Options` runs.
  void SetUp() override {
    auto created = TempDir::Create("quenlith-harness-");
    ASSERT_TRUE(created) << created.error().message;
    dir_.emplace(std::move(*created));
  }

  // `argv` must not be empty: its first element is both the program path and the child's
  // `argv[0]`. Each call within a test names the same two output files in that test's directory.
  SpawnOptions Options(std::vector<std::string> argv) {
    return {.executable = argv.front(),
            .argv = argv,
            .environment = MinimalEnvironment(),
            .working_directory = {},
            .stdout_path = dir_->PathOf("stdout"),
            .stderr_path = dir_->PathOf("stderr")};
  }

  std::optional<TempDir> dir_;
};

TEST_F(ChildProcessTest, CapturesBothStreamsAndTheExitStatus) {
  // Different text on each stream and a status other than 0 and 1 make swapped streams or a lost
  // status show up.
  auto child = ChildProcess::Spawn(Options({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}));
  ASSERT_TRUE(child) << child.error().message;
  auto status = child->WaitForExit(kBound);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->exit_code, 3);
  EXPECT_EQ(child->Stdout(), "out\n");
  EXPECT_EQ(child->Stderr(), "err\n");
}

TEST_F(ChildProcessTest, TheEnvironmentIsExactlyTheOneGiven) {
  SpawnOptions options = Options({"/usr/bin/env"});
  // `env` prints what it received in order, so the exact comparison below catches an inherited
  // variable as well as a dropped one. The program is given by absolute path, so this PATH plays
  // no part in finding it.
  options.environment = {"PATH=/bin", "ONLY=this"};
  auto child = ChildProcess::Spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->WaitForExit(kBound));
  EXPECT_EQ(child->Stdout(), "PATH=/bin\nONLY=this\n");
}

TEST_F(ChildProcessTest, StartsInTheGivenWorkingDirectory) {
  SpawnOptions options = Options({"/bin/pwd"});
  options.working_directory = dir_->path();
  auto child = ChildProcess::Spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->WaitForExit(kBound));
  EXPECT_EQ(child->Stdout(), dir_->path() + "\n");
}

// An ignored signal stays ignored across exec, while a handler is reset to the default. A child
// started during SIG_IGN would therefore sleep through the interrupt unless the spawn restores the
// default action.
TEST_F(ChildProcessTest, InterruptReachesTheChildEvenWhenTheTestIgnoresIt) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &previous), 0);
  // The spawn has to sit between the two `sigaction` calls. The old action is put back before the
  // first assertion on the child, since an early return would leave the whole test process
  // ignoring SIGINT.
  auto child = ChildProcess::Spawn(Options({"/bin/sleep", "30"}));
  ::sigaction(SIGINT, &previous, nullptr);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->Interrupt());
  auto status = child->WaitForExit(kBound);
  ASSERT_TRUE(status) << status.error().message;
  // `sleep` installs no handler, so a delivered SIGINT shows as the ending signal and not as an
  // exit code.
  EXPECT_EQ(status->signal, SIGINT) << status->Describe();
}

TEST_F(ChildProcessTest, WaitingPastTheBoundKillsTheChild) {
  auto child = ChildProcess::Spawn(Options({"/bin/sleep", "30"}));
  ASSERT_TRUE(child) << child.error().message;
  // The wait reports a failure, but the child must already be killed and its status collected by
  // then: `exit_status()` is filled without a second wait.
  auto status = child->WaitForExit(kShortBound);
  EXPECT_FALSE(status);
  ASSERT_TRUE(child->exit_status());
  EXPECT_EQ(child->exit_status()->signal, SIGKILL);
}

TEST_F(ChildProcessTest, ASpawnOfAMissingProgramFails) {
  // The directory is new and nothing creates this name in it, so the exec cannot succeed.
  auto child = ChildProcess::Spawn(Options({dir_->PathOf("missing")}));
  // Both outcomes pass: an error from `Spawn` ends the test here, and a child that did start must
  // end with 127.
  if (child) {
    // glibc may report the failed exec as exit status 127 instead.
    auto status = child->WaitForExit(kBound);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->exit_code, 127);
  }
}

// A peer that accepts one connection, sends `script` and closes.
class ScriptedPeer {
 public:
  // Binding and listening happen before the thread starts, so a client may connect as soon as the
  // constructor returns; the kernel queues it until `accept` runs. The port is left at 0, which
  // makes the system choose a free one, and `getsockname` then writes the chosen port back into
  // `address`.
  explicit ScriptedPeer(std::string script) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // `getsockname` reads this as the room available and overwrites it with the size used, so it
    // has to be a variable.
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread reads only `fd_` through `this`, and `fd_` is set before the thread starts and
    // closed after it is joined.
    thread_ = std::jthread([this, bytes = std::move(script)] {
      // Blocks until a client comes, and the destructor waits for this thread, so each test has to
      // connect once.
      const int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) {
        return;
      }
      // The request is read before answering because closing a TCP socket with unread input sends
      // a reset, which can cost the client the tail of the answer. One `recv` is enough for the
      // short requests sent here.
      char request[1024];
      (void)::recv(peer, request, sizeof request, 0);
      (void)::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ::close(peer);
    });
  }
  ~ScriptedPeer() {
    // Joined before the close, so the descriptor number cannot be reused while `accept` still
    // works on it.
    thread_.join();
    ::close(fd_);
  }
  // The object owns a descriptor and its thread holds `this`, so a copy would close the descriptor
  // twice.
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  // In host byte order, as `ntohs` returned it.
  uint16_t port_ = 0;
  std::jthread thread_;
};

TEST(HttpConnectionTest, ReadsLengthChunkedHeadOnlyAndUntilCloseAnswersFromOneStream) {
  // Four answers back to back, so each read must consume exactly its own bytes or the next one
  // starts at the wrong place. The answer without a length has to come last, because only the
  // close ends it.
  ScriptedPeer peer(
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A:  v \r\nx-a: w\r\n\r\nabc"
      "HTTP/1.1 404 Not Found\r\nContent-Length: 18\r\n\r\n"
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n2\r\n!!\r\n0\r\n\r\n"
      "HTTP/1.0 200 OK\r\n\r\nuntil-close");
  auto connection = HttpConnection::Connect("127.0.0.1", peer.port());
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_TRUE(connection->Send("GET / HTTP/1.1\r\n\r\n"));

  auto sized = connection->ReadResponse();
  ASSERT_TRUE(sized) << sized.error().message;
  EXPECT_EQ(sized->status, 200);
  EXPECT_EQ(sized->reason, "OK");
  EXPECT_EQ(sized->raw_head, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A:  v \r\nx-a: w\r\n\r\n");
  // The lookup ignores case, returns the first of the two values and strips the blanks around it:
  // `  v ` becomes `v`. `raw_head` above keeps them as sent.
  EXPECT_EQ(sized->Header("x-a"), "v");
  EXPECT_EQ(sized->HeaderCount("X-A"), 2u);
  EXPECT_EQ(sized->body, "abc");

  // This head announces 18 bytes that never come, as an answer to HEAD may. Reading by the header
  // would swallow `HTTP/1.1 200 OK`, its line end and the `T` of the next head.
  auto head_only = connection->ReadResponse(BodyRule::kNone);
  ASSERT_TRUE(head_only) << head_only.error().message;
  EXPECT_EQ(head_only->status, 404);
  EXPECT_EQ(head_only->raw_body, "");

  auto chunked = connection->ReadResponse();
  ASSERT_TRUE(chunked) << chunked.error().message;
  // The chunks of 3 and 2 bytes join to 5 in `body`, while `raw_body` keeps the size lines and the
  // closing zero chunk.
  EXPECT_EQ(chunked->body, "xyz!!");
  EXPECT_EQ(chunked->raw_body, "3\r\nxyz\r\n2\r\n!!\r\n0\r\n\r\n");

  auto until_close = connection->ReadResponse();
  ASSERT_TRUE(until_close) << until_close.error().message;
  EXPECT_EQ(until_close->version, "HTTP/1.0");
  EXPECT_EQ(until_close->body, "until-close");

  // The previous read already ran to the close, so nothing is left, and the close must still be
  // reported.
  auto rest = connection->ReadUntilClose(kBound);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_TRUE(rest->closed_by_peer);
  EXPECT_EQ(rest->bytes, "");
}

TEST(HttpConnectionTest, ATruncatedBodyFails) {
  // Announces 10 bytes and sends 5 before closing.
  ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");
  auto connection = HttpConnection::Connect("127.0.0.1", peer.port());
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_TRUE(connection->Send("GET / HTTP/1.1\r\n\r\n"));
  auto answer = connection->ReadResponse();
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message, ::testing::HasSubstr("closed inside the answer body"));
}

TEST(HttpConnectionTest, AHeldPortAcceptsUntilReleased) {
  std::optional<ListeningSocket> held;
  {
    // The inner scope destroys the moved-from result, so `held` is the only owner and resetting it
    // frees the port.
    auto opened = ListeningSocket::Open();
    ASSERT_TRUE(opened) << opened.error().message;
    held.emplace(std::move(*opened));
  }
  const uint16_t port = held->port();
  EXPECT_TRUE(AcceptsConnections("127.0.0.1", port));
  held.reset();
  // Claimed at once, so no test running in parallel can start listening on the freed port.
  auto claimed = ReservedPort::Claim(port);
  ASSERT_TRUE(claimed) << "the port was not freed: " << claimed.error().message;
  // A claimed port is bound but has no listener, so connections are refused.
  EXPECT_FALSE(AcceptsConnections("127.0.0.1", port));
}

// Binds a TCP socket to `port`: on 127.0.0.1 for AF_INET, on every address of both families for
// AF_INET6. With SO_REUSEADDR when `reuse`; listens when `listen`. Returns the descriptor, or -1
// with errno kept.
int BindSocket(int family, uint16_t port, bool reuse, bool listen) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  const int off = 0;
  // `bind` looks at this option, and at IPV6_V6ONLY below, when it runs, so both must be set
  // first.
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound = -1;
  if (family == AF_INET6) {
    // All addresses of both families, as the service listens.
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // `listen` is tried only after a successful bind; a failure of either takes the same way out.
  if (bound != 0 || (listen && ::listen(fd, SOMAXCONN) != 0)) {
    // `close` may overwrite `errno`, which callers print or compare.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

TEST(ReservedPortTest, RefusesAndKeepsOthersOffButLetsAListenerLikeTheServiceIn) {
  // Linux lets two TCP sockets bind one port when both set SO_REUSEADDR and neither listens. That
  // is the difference between the refused sockets and the admitted service below.
  auto reserved = ReservedPort::Open();
  ASSERT_TRUE(reserved) << reserved.error().message;
  const uint16_t port = reserved->port();
  ASSERT_NE(port, 0);
  EXPECT_FALSE(AcceptsConnections("127.0.0.1", port));

  // Sockets without address reuse, as every port of the system's choice is taken, stay off.
  for (const int family : {AF_INET, AF_INET6}) {
    const int intruder = BindSocket(family, port, /*reuse=*/false, /*listen=*/false);
    EXPECT_LT(intruder, 0) << "family " << family << " took the reserved port";
    if (intruder >= 0) ::close(intruder);
    // The `close` above runs only after an unexpected success, so in the expected case this is
    // still the `errno` that `BindSocket` kept.
    EXPECT_EQ(errno, EADDRINUSE) << std::strerror(errno);
  }

  // The service's listener: all addresses of both families, with address reuse.
  const int service = BindSocket(AF_INET6, port, /*reuse=*/true, /*listen=*/true);
  ASSERT_GE(service, 0) << std::strerror(errno);
  EXPECT_TRUE(AcceptsConnections("127.0.0.1", port));
  // One socket answers both addresses because `BindSocket` turns IPV6_V6ONLY off.
  EXPECT_TRUE(AcceptsConnections("::1", port));
  ::close(service);
  EXPECT_FALSE(AcceptsConnections("127.0.0.1", port)) << "the port stays reserved";
  // Asks without address reuse, so the reservation alone must be enough to refuse it once the
  // service has gone.
  const int late = BindSocket(AF_INET, port, /*reuse=*/false, /*listen=*/true);
  EXPECT_LT(late, 0) << "a listener took the port after the service";
  if (late >= 0) ::close(late);
}

}  // namespace
}  // namespace quenlith::support
