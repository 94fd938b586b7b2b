// The output audit itself: it must find a secret in every shape it can take in a log, and
// name where it found it; otherwise a clean audit would prove nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/output_audit.h"

namespace quenlith::support {
namespace {

struct LeakCase {
  const char* name;
  std::string output;
  bool leaked;
};

TEST(OutputAuditTest, FindsEachSecretAsGivenAndFormEncoded) {
  const std::vector<std::string> secrets = {"code value/1", "", "verifier-xyz"};
  const std::vector<LeakCase> cases = {
      {"clean", "2026/12/16 02:03:04 Callback on state: abc\n", false},
      {"raw", "line one\nposted code value/1 here\n", true},
      {"form_encoded", "body client_id=a&code=code+value%2F1&x=y\n", true},
      {"second_secret", "verifier-xyz", true},
      {"part_of_a_secret", "verifier-xy\n", false},
  };
  for (const LeakCase& c : cases) {
    const std::vector<CapturedOutput> outputs = {{"standard output", "nothing\n"},
                                                 {"log file", c.output}};
    auto checked = CheckNoSecrets(outputs, secrets);
    EXPECT_EQ(!checked, c.leaked) << c.name;
    if (!checked) {
      EXPECT_NE(checked.error().message.find("log file holds the secret"), std::string::npos)
          << c.name << ": " << checked.error().message;
    }
  }
}

TEST(OutputAuditTest, TakesTheCodeAndVerifierFromTheTokenRequest) {
  ReceivedRequest request;
  request.body =
      "client_id=app&code=c%2B1&code_verifier=v-2&grant_type=authorization_code&redirect_uri=";
  const std::vector<std::string> extra = {"answer"};
  EXPECT_EQ(ExchangeSecrets(request, extra), (std::vector<std::string>{"c+1", "v-2", "answer"}));

  request.body = "client_id=app&code=&code_verifier=v";
  EXPECT_EQ(ExchangeSecrets(request), std::vector<std::string>{"v"})
      << "an empty code is no secret";
}

}  // namespace
}  // namespace quenlith::support
