#include "config/settings_file.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/process.h"
#include "text/ascii.h"
#include "text/quote.h"

namespace quenlith::config {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

struct CodePoint {
  char32_t value;
  std::size_t width;
};

// The code point at `at`; a malformed or cut-short sequence counts as one byte of U+FFFD, so
// that invalid bytes never join the characters around them.
CodePoint DecodeAt(std::string_view bytes, std::size_t at) {
  const text::DecodedCodePoint decoded = text::DecodeCodePoint(bytes.substr(at));
  return {decoded.valid ? decoded.code_point : kReplacementCharacter, decoded.width};
}

// Blanks within a line: tab, vertical tab, form feed, carriage return, space, U+0085, U+00A0.
bool IsInlineSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      return false;
  }
}

// Unicode's White_Space property.
bool IsWhiteSpace(char32_t c) {
  if (IsInlineSpace(c) || c == '\n') {
    return true;
  }
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Key bytes are judged one at a time, a byte of 0x80 or above as the Latin-1 character of that
// code: letters (Unicode L*) and numbers (Unicode N*) pass.
bool IsLatin1LetterOrNumber(unsigned char byte) {
  if (text::IsAsciiAlphanumeric(static_cast<char>(byte))) {
    return true;
  }
  if (byte < 0x80) {
    return false;
  }
  const bool letter = byte == 0xAA || byte == 0xB5 || byte == 0xBA ||
                      (byte >= 0xC0 && byte != 0xD7 && byte != 0xF7);
  const bool number =
      byte == 0xB2 || byte == 0xB3 || byte == 0xB9 || (byte >= 0xBC && byte <= 0xBE);
  return letter || number;
}

// The Latin-1 character `byte` encoded as UTF-8, as key errors name it.
std::string Latin1Character(unsigned char byte) {
  if (byte < 0x80) {
    return std::string(1, static_cast<char>(byte));
  }
  return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

template <typename Predicate>
std::string_view TrimLeft(std::string_view text, Predicate is_trimmed) {
  std::size_t at = 0;
  while (at < text.size()) {
    const CodePoint point = DecodeAt(text, at);
    if (!is_trimmed(point.value)) {
      break;
    }
    at += point.width;
  }
  return text.substr(at);
}

template <typename Predicate>
std::string_view TrimRight(std::string_view text, Predicate is_trimmed) {
  // Forward decoding finds the same character boundaries at the end as decoding backwards would:
  // a malformed byte is always a unit of its own.
  std::size_t keep = 0;
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint point = DecodeAt(text, at);
    at += point.width;
    if (!is_trimmed(point.value)) {
      keep = at;
    }
  }
  return text.substr(0, keep);
}

bool IsNameByte(char c) { return text::IsAsciiUpper(c) || text::IsAsciiDigit(c) || c == '_'; }

using Known = std::unordered_map<std::string, std::string>;

// Replaces references ($NAME, ${NAME}, $(NAME, \$NAME ...) with the values of keys assigned
// earlier in the same file. The process environment is deliberately not consulted.
std::string ExpandReferences(std::string_view text, const Known& known) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool escaped = text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '$';
    if (!escaped && text[i] != '$') {
      out += text[i++];
      continue;
    }
    const std::size_t start = i;
    std::size_t j = escaped ? i + 2 : i + 1;
    if (j < text.size() && text[j] == '(') ++j;
    if (j < text.size() && text[j] == '{') ++j;
    const std::size_t name_start = j;
    while (j < text.size() && IsNameByte(text[j])) ++j;
    const std::string_view name = text.substr(name_start, j - name_start);
    if (j < text.size() && text[j] == '}') ++j;
    const std::string_view reference = text.substr(start, j - start);
    if (escaped) {
      out += reference.substr(1);
    } else if (!name.empty()) {
      if (auto found = known.find(std::string(name)); found != known.end()) {
        out += found->second;
      }
    } else {
      out += reference;
    }
    i = j;
  }
  return out;
}

// Double-quoted values: first \n and \r become line breaks (other pairs stay), then a backslash
// before anything but "$" is dropped.
std::string UnescapeDoubleQuoted(std::string_view raw) {
  std::string paired;
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] != '\n') {
      const char next = raw[i + 1];
      if (next == 'n') {
        paired += '\n';
      } else if (next == 'r') {
        paired += '\r';
      } else {
        paired += raw.substr(i, 2);
      }
      i += 2;
    } else {
      paired += raw[i++];
    }
  }
  std::string out;
  for (std::size_t i = 0; i < paired.size();) {
    if (paired[i] == '\\' && i + 1 < paired.size() && paired[i + 1] != '$') {
      out += paired[i + 1];
      i += 2;
    } else {
      out += paired[i++];
    }
  }
  return out;
}

struct KeyPart {
  std::string key;
  std::string_view rest;  // the text after the separator and the blanks that follow it
};

Result<KeyPart> LocateKey(std::string_view statement) {
  constexpr std::string_view kExport = "export";
  std::string_view src = TrimLeft(statement, IsInlineSpace);
  if (src.starts_with(kExport)) {
    const std::string_view after = src.substr(kExport.size());
    if (!after.empty() && IsInlineSpace(DecodeAt(after, 0).value)) {
      src = TrimLeft(after, IsInlineSpace);
    }
  }
  if (src.empty()) {
    return Fail("zero length string");
  }
  std::string_view key;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    const auto byte = static_cast<unsigned char>(src[i]);
    if (IsInlineSpace(byte) || byte == '_' || byte == '.' || IsLatin1LetterOrNumber(byte)) {
      continue;
    }
    if (byte == '=' || byte == ':') {
      key = src.substr(0, i);
      offset = i + 1;
      break;
    }
    return Fail("unexpected character " + text::Quote(Latin1Character(byte)) +
                " in variable name near " + text::Quote(src));
  }
  // Without a separator the key stays empty and the whole statement is read as its value.
  return KeyPart{std::string(TrimRight(key, IsWhiteSpace)),
                 TrimLeft(src.substr(offset), IsInlineSpace)};
}

struct ValuePart {
  std::string value;
  std::string_view rest;
};

Result<ValuePart> ExtractQuoted(std::string_view src, const Known& known) {
  const char quote = src[0];
  for (std::size_t i = 1; i < src.size(); ++i) {
    if (src[i] != quote || src[i - 1] == '\\') {
      continue;
    }
    std::string_view raw = src.substr(0, i);
    while (!raw.empty() && raw.back() == quote) raw.remove_suffix(1);
    while (!raw.empty() && raw.front() == quote) raw.remove_prefix(1);
    std::string value =
        quote == '"' ? ExpandReferences(UnescapeDoubleQuoted(raw), known) : std::string(raw);
    return ValuePart{std::move(value), src.substr(i + 1)};
  }
  const std::size_t line_end = src.find('\n');
  return Fail("unterminated quoted value " + std::string(src.substr(0, line_end)));
}

ValuePart ExtractUnquoted(std::string_view src, const Known& known) {
  const std::size_t line_end = std::min(src.find_first_of("\n\r"), src.size());
  const std::string_view line = src.substr(0, line_end);
  // A comment starts at the last "#" that directly follows a blank.
  std::size_t value_end = line.size();
  char32_t previous = 0;
  bool have_previous = false;
  for (std::size_t at = 0; at < line.size();) {
    const CodePoint point = DecodeAt(line, at);
    if (point.value == '#' && have_previous && IsInlineSpace(previous)) {
      value_end = at;
    }
    previous = point.value;
    have_previous = true;
    at += point.width;
  }
  const std::string_view trimmed =
      TrimRight(TrimLeft(line.substr(0, value_end), IsInlineSpace), IsInlineSpace);
  return ValuePart{ExpandReferences(trimmed, known), src.substr(line_end)};
}

Result<ValuePart> ExtractValue(std::string_view src, const Known& known) {
  if (!src.empty() && (src[0] == '"' || src[0] == '\'')) {
    return ExtractQuoted(src, known);
  }
  return ExtractUnquoted(src, known);
}

// Skips blank lines and comments; returns the text from the next statement on, or nothing.
std::optional<std::string_view> NextStatement(std::string_view text) {
  while (true) {
    text = TrimLeft(text, IsWhiteSpace);
    if (text.empty()) {
      return std::nullopt;
    }
    if (text[0] != '#') {
      return text;
    }
    const std::size_t line_end = text.find('\n');
    if (line_end == std::string_view::npos) {
      return std::nullopt;
    }
    text.remove_prefix(line_end);
  }
}

std::string JoinCrLf(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      continue;
    }
    text += bytes[i];
  }
  return text;
}

}  // namespace

Result<std::vector<Setting>> ParseSettings(std::string_view bytes) {
  const std::string text = JoinCrLf(bytes);
  std::vector<Setting> settings;
  Known known;
  std::unordered_map<std::string, std::size_t> positions;  // key -> its place in `settings`
  std::string_view rest = text;
  while (std::optional<std::string_view> statement = NextStatement(rest)) {
    Result<KeyPart> key = LocateKey(*statement);
    if (!key) {
      return std::unexpected(key.error());
    }
    Result<ValuePart> value = ExtractValue(key->rest, known);
    if (!value) {
      return std::unexpected(value.error());
    }
    rest = value->rest;
    if (key->key.empty()) {
      continue;  // can never be placed nor referenced
    }
    known.insert_or_assign(key->key, value->value);
    auto [position, inserted] = positions.try_emplace(key->key, settings.size());
    if (inserted) {
      settings.push_back(Setting{key->key, std::move(value->value)});
    } else {
      settings[position->second].value = std::move(value->value);
    }
  }
  return settings;
}

Result<std::vector<Setting>> ReadSettingsFile(const std::string& path) {
  Result<std::string> content = platform::ReadWholeFile(path);
  if (!content) {
    return std::unexpected(content.error());
  }
  return ParseSettings(*content);
}

}  // namespace quenlith::config
