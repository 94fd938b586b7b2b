// The binder's integer conversion against a plain reference: an optional sign and decimal
// digits, within the signed 32-bit range, and nothing else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "config/environment_binder.h"

namespace {

// Converts each input twice, with ParseInt32 and with the plain reference here, and aborts the
// process when the two disagree. The reference sorts the text into a value, a syntax error or a
// range error, and the entry point holds the parser to that verdict. Errors are told apart by how
// their message ends.
enum class Verdict { kValue, kSyntax, kRange };

struct Reference {
  Verdict verdict;
  std::int64_t value;
};

Reference Expected(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {Verdict::kSyntax, 0};
  // One past the magnitude of the minimum: 2147483649 is out of range with either sign, while
  // 2147483648 stays exact and so still counts as a value after a minus.
  constexpr std::int64_t kBeyond = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 2;
  std::int64_t magnitude = 0;
  for (const char c : digits) {
    // Checked even after saturation, so 99999999999x is a syntax error, not a range error.
    if (c < '0' || c > '9') return {Verdict::kSyntax, 0};
    // Saturate: any longer run of digits is out of range anyway.
    magnitude = std::min<std::int64_t>(magnitude * 10 + (c - '0'), kBeyond);
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return {Verdict::kRange, 0};
  }
  return {Verdict::kValue, value};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Reference expected = Expected(text);
  auto parsed = quenlith::config::ParseInt32(text);
  switch (expected.verdict) {
    case Verdict::kValue:
      if (!parsed || *parsed != expected.value) std::abort();
      break;
    case Verdict::kSyntax:
      if (parsed || !parsed.error().message.ends_with(": invalid syntax")) std::abort();
      break;
    case Verdict::kRange:
      if (parsed || !parsed.error().message.ends_with(": value out of range")) std::abort();
      break;
  }
  return 0;
}
