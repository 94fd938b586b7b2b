// ID token verification on arbitrary tokens and key sets: never a crash, and no token passes
// against keys whose private halves nobody has (they were thrown away when the keys were made).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identity/id_token.h"

namespace {

constexpr std::string_view kKnownKeys = R"({"keys":[
{"kty":"RSA","kid":"rsa","e":"AQAB","n":"zyG2Rc2BqvCKFuvkYCqxZnqjCSCDvixvAQ3_QKuD615BwjcA3elWuCI9cXSiZ_YcLfMYUsOr1lBj9643trfXwPsUpNmb12kTSLSx3zfIvfFgWIDkJBUsMEfePr2NNONpDaSh6dyJD_0IrWolTU4WCp6xJvRJoB7Ik7drMfaEyJicKw81VpYrnyiC06pOT6ujVVPo_U-fWXVN40NULM8J7JYbRHSJcuKlZwfe9phFdBstn8tsKbwbid2wJ9KbgirummuTTfCJM7lij3BsAT_rk0JZyO4fDmFBGqtK9QU-Rl8QzpG3r4ZgJsnOO--jd1guJUn9OyYG-6WV06bhJ7YGbw"},
{"kty":"EC","kid":"ec","crv":"P-256","x":"7MVoVl0lSwm6h7D14zGByTml7EnCf_Oo9jw5TqZBtAU","y":"L4M8Ph_25iCtuhA17KC0kb7Jg9xpJrnsgxvfg-0IZIc"}]})";

}  // namespace

// Without a NUL the input is the token, checked against the known keys. With one, the bytes
// before it are the key set and those after it the token.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const auto known = quenlith::identity::ParseKeySet(kKnownKeys);
  if (!known) std::abort();
  const quenlith::identity::TokenExpectations expected{
      .issuer = "https://issuer.example",
      .client_id = "client",
      .nonce = "nonce",
      .now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)),
      .leeway = std::chrono::seconds(60)};
  const std::size_t nul = bytes.find('\0');
  if (nul == std::string_view::npos) {
    if (quenlith::identity::VerifyIdToken(bytes, *known, expected)) std::abort();
    return 0;
  }
  const auto keys = quenlith::identity::ParseKeySet(bytes.substr(0, nul));
  if (keys) {
    const auto verified = quenlith::identity::VerifyIdToken(bytes.substr(nul + 1), *keys, expected);
    if (verified && verified->subject.empty()) std::abort();
  }
  return 0;
}
