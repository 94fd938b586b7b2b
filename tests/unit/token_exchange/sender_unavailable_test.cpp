// A sender whose loop cannot get its descriptors fails every exchange at once with the reason,
// instead of spinning. Each case runs in a child process, so that its lowered descriptor limit
// reaches no other test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment_lookup.h"
#include "token_exchange/token_client.h"

namespace quenlith::token_exchange {
namespace {

constexpr char kUrl[] = "http://127.0.0.1:9/token";

// Leaves the process `free_descriptors` descriptors, makes a client and sends once; exits with
// 0 when the exchange completed at once with `expected`, else prints what came and exits with 1.
[[noreturn]] void SendWithDescriptorsLeft(int free_descriptors, const std::string& expected) {
  // One client made and gone first: libcurl's one-time set-up must not take the last ones.
  (void)MakeTokenClient(platform::FixedEnvironment({}));
  const int next = ::open("/dev/null", O_RDONLY);
  if (next < 0) std::_Exit(2);
  ::close(next);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(next + free_descriptors);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);

  const auto client = MakeTokenClient(platform::FixedEnvironment({}));
  std::optional<TokenResult> result;
  client->Send(TokenRequest{.url = kUrl, .content_type = "text/plain", .body = "x"},
               [&result](TokenResult completed) { result = std::move(completed); });
  if (!result) {
    std::fprintf(stderr, "the exchange did not complete at once\n");
    std::_Exit(1);
  }
  if (result->has_value() || result->error().kind != TokenFailure::Kind::kSend ||
      result->error().message != expected) {
    std::fprintf(stderr, "got: %s\n",
                 result->has_value() ? "an answer" : result->error().message.c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}

TEST(SenderUnavailableTest, EveryExchangeFailsAtOnceNamingTheCallThatFailed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime opens descriptors of its own (it probes memory through a pipe), so
  // with none left it reports faults that are not there; the plain builds run this case.
  GTEST_SKIP() << "needs a process whose every descriptor is the program's own";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int free_descriptors;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0,
       "Post \"http://127.0.0.1:9/token\": transport unavailable: epoll_create1: too many "
       "open files"},
      {1,
       "Post \"http://127.0.0.1:9/token\": transport unavailable: eventfd: too many open "
       "files"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(SendWithDescriptorsLeft(c.free_descriptors, c.message),
                ::testing::ExitedWithCode(0), "")
        << c.free_descriptors << " descriptors left";
  }
}

}  // namespace
}  // namespace quenlith::token_exchange
