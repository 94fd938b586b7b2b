// The JSON writer: whatever the texts, its output is one valid JSON object in strict UTF-8,
// members in ascending name order, and each text decodes back to itself when it was valid
// UTF-8. The decoder below is deliberately small and strict: it knows only flat objects of
// strings and truth values, which is all the writer makes, and only compact text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/json_writer.h"
#include "text/ascii.h"

namespace {

using quenlith::http::JsonMember;
using quenlith::http::JsonObject;
using quenlith::http::JsonValue;

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;
constexpr char32_t kLineSeparator = 0x2028;
constexpr char32_t kParagraphSeparator = 0x2029;

struct Sequence {
  std::size_t length;  // 0: not valid UTF-8
  char32_t code;
};

// The strictly valid UTF-8 sequence at `text[i]`: overlong forms, surrogates and code points
// past U+10FFFF are invalid.
Sequence SequenceAt(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() - i < length) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (next & 0x3F);
  }
  if (code < minimum || code > kMaxCodePoint ||
      (code >= kSurrogateFirst && code <= kSurrogateLast)) {
    return {0, 0};
  }
  return {length, code};
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Sequence sequence = SequenceAt(text, i);
    if (sequence.length == 0) return false;
    i += sequence.length;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads the compact JSON object the writer makes; nullopt for anything else.
class Decoder {
 public:
  explicit Decoder(std::string_view json) : json_(json) {}

  std::optional<JsonObject> Object() {
    JsonObject members;
    if (!Take('{')) return std::nullopt;
    if (Take('}')) return AtEnd() ? std::optional(members) : std::nullopt;
    do {
      auto name = String();
      if (!name || !Take(':')) return std::nullopt;
      auto value = Value();
      if (!value) return std::nullopt;
      members.push_back({std::move(*name), std::move(*value)});
    } while (Take(','));
    if (!Take('}') || !AtEnd()) return std::nullopt;
    return members;
  }

 private:
  bool AtEnd() const { return at_ == json_.size(); }
  bool Take(char c) {
    if (at_ < json_.size() && json_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool TakeWord(std::string_view word) {
    if (json_.substr(at_).starts_with(word)) {
      at_ += word.size();
      return true;
    }
    return false;
  }

  std::optional<JsonValue> Value() {
    if (TakeWord("true")) return JsonValue(true);
    if (TakeWord("false")) return JsonValue(false);
    auto text = String();
    if (!text) return std::nullopt;
    return JsonValue(std::move(*text));
  }

  std::optional<char32_t> Escape4() {
    if (json_.size() - at_ < 4) return std::nullopt;
    char32_t code = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = quenlith::text::HexValue(json_[at_++]);
      if (digit < 0) return std::nullopt;
      code = code * 16 + static_cast<char32_t>(digit);
    }
    return code;
  }

  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    std::string out;
    while (at_ < json_.size()) {
      const auto c = static_cast<unsigned char>(json_[at_]);
      if (c == '"') {
        ++at_;
        return out;
      }
      if (c < 0x20) return std::nullopt;  // controls must be escaped
      if (c >= 0x80) {
        const Sequence sequence = SequenceAt(json_, at_);
        if (sequence.length == 0) return std::nullopt;
        // Written escaped by this writer, so never raw.
        if (sequence.code == kLineSeparator || sequence.code == kParagraphSeparator) {
          return std::nullopt;
        }
        out.append(json_.substr(at_, sequence.length));
        at_ += sequence.length;
        continue;
      }
      if (c == '<' || c == '>' || c == '&') return std::nullopt;  // written as \u003c etc.
      ++at_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ == json_.size()) return std::nullopt;
      const char escape = json_[at_++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out += escape;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto code = Escape4();
          // The writer never splits a character into a surrogate pair.
          if (!code || (*code >= kSurrogateFirst && *code <= kSurrogateLast)) return std::nullopt;
          AppendUtf8(out, *code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view json_;
  std::size_t at_ = 0;
};

}  // namespace

// The input is cut at NUL bytes into texts; odd pieces become member names, even ones values,
// and every third member is a truth value instead.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start <= bytes.size();) {
    const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
    pieces.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  JsonObject object;
  for (std::size_t i = 0; i < pieces.size(); i += 2) {
    const std::string_view value = i + 1 < pieces.size() ? pieces[i + 1] : std::string_view();
    JsonValue member_value =
        (i / 2) % 3 == 2 ? JsonValue(value.size() % 2 == 0) : JsonValue(std::string(value));
    object.push_back({std::string(pieces[i]), std::move(member_value)});
  }

  const std::string json = quenlith::http::WriteJson(object);
  auto decoded = Decoder(json).Object();
  if (!decoded || decoded->size() != object.size()) std::abort();
  // Every member that was valid UTF-8 throughout comes back unchanged. Equal names keep their
  // given order, so the sorted input lines up with the output.
  JsonObject sorted = object;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.name < b.name; });
  bool all_valid = true;
  for (const auto& member : object) {
    const auto* text = std::get_if<std::string>(&member.value);
    all_valid = all_valid && IsValidUtf8(member.name) && (text == nullptr || IsValidUtf8(*text));
  }
  // Invalid bytes read back as U+FFFD, so only valid texts can be compared, order included.
  if (!all_valid) return 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if ((*decoded)[i].name != sorted[i].name || (*decoded)[i].value != sorted[i].value) {
      std::abort();
    }
  }
  return 0;
}
