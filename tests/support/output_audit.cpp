#include "support/output_audit.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "text/ascii.h"

namespace quenlith::support {
namespace {

// Form decoding of one field value: "+" is a blank, "%XX" a byte; a broken escape stays as is.
std::string FormDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && text::IsHexDigit(text[i + 1]) &&
               text::IsHexDigit(text[i + 2])) {
      out += static_cast<char>(text::HexValue(text[i + 1]) * 16 + text::HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// How a value travels in a form body, so that a secret copied from a request into a log line
// is found in that shape as well.
std::string FormEncode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (text::IsAsciiAlphanumeric(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += text::kUpperHexDigits[byte >> 4];
      out += text::kUpperHexDigits[byte & 0xF];
    }
  }
  return out;
}

std::string_view LineAround(std::string_view text, std::size_t at) {
  const std::size_t start = text.rfind('\n', at);
  const std::size_t begin = start == std::string_view::npos ? 0 : start + 1;
  const std::size_t end = text.find('\n', at);
  return text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

}  // namespace

std::vector<CapturedOutput> CaptureOutputs(const ServiceProcess& process,
                                           const std::string& log_path) {
  std::vector<CapturedOutput> outputs = {{"standard output", process.Stdout()},
                                         {"standard error", process.Stderr()}};
  if (auto log = ReadWholeFile(log_path)) {
    outputs.push_back({"log file " + log_path, std::move(*log)});
  }
  return outputs;
}

std::vector<std::string> ExchangeSecrets(const ReceivedRequest& token_request,
                                         std::span<const std::string> extra) {
  std::vector<std::string> secrets;
  std::string_view body = token_request.body;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view field = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, eq);
    if (name == "code" || name == "code_verifier") {
      std::string value = FormDecode(field.substr(eq + 1));
      if (!value.empty()) secrets.push_back(std::move(value));
    }
  }
  secrets.insert(secrets.end(), extra.begin(), extra.end());
  return secrets;
}

Result<void> CheckNoSecrets(std::span<const CapturedOutput> outputs,
                            std::span<const std::string> secrets) {
  std::string leaks;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    const std::string encoded = FormEncode(secret);
    for (const CapturedOutput& output : outputs) {
      for (const std::string_view shape : {std::string_view(secret), std::string_view(encoded)}) {
        const std::size_t at = output.content.find(shape);
        if (at == std::string::npos) continue;
        leaks += output.name + " holds the secret \"" + secret +
                 "\" in the line: " + std::string(LineAround(output.content, at)) + "\n";
        break;
      }
    }
  }
  if (!leaks.empty()) {
    return Fail(leaks);
  }
  return {};
}

void AssertNoSecrets(std::span<const CapturedOutput> outputs,
                     std::span<const std::string> secrets) {
  auto checked = CheckNoSecrets(outputs, secrets);
  EXPECT_TRUE(checked) << checked.error().message;
}

}  // namespace quenlith::support
