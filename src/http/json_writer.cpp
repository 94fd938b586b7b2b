#include "http/json_writer.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "text/ascii.h"
#include "text/quote.h"

namespace quenlith::http {
namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kFirstNonAscii = 0x80;
constexpr char32_t kLineSeparator = 0x2028;
constexpr char32_t kParagraphSeparator = 0x2029;
constexpr std::size_t kFewMembers = 8;

// True for the ASCII bytes that are written as they are.
bool IsPlainAscii(unsigned char c) {
  return c >= kFirstPrintable && c < kFirstNonAscii && c != '"' && c != '\\' && c != '<' &&
         c != '>' && c != '&';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (IsPlainAscii(c)) {
      // Copy runs of plain bytes at once; most texts are one run.
      std::size_t end = i + 1;
      while (end < text.size() && IsPlainAscii(static_cast<unsigned char>(text[end]))) {
        ++end;
      }
      out.append(text, i, end - i);
      i = end;
      continue;
    }
    if (c < kFirstNonAscii) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // The other controls and the characters that HTML gives a meaning to.
          out += "\\u00";
          out.push_back(text::kLowerHexDigits[c >> 4]);
          out.push_back(text::kLowerHexDigits[c & 0xF]);
      }
      ++i;
      continue;
    }
    const text::DecodedCodePoint decoded = text::DecodeCodePoint(text.substr(i));
    if (!decoded.valid) {
      out += "\\ufffd";
    } else if (decoded.code_point == kLineSeparator) {
      // Both separators end a line in JavaScript, which would break the text when it is
      // embedded in a script.
      out += "\\u2028";
    } else if (decoded.code_point == kParagraphSeparator) {
      out += "\\u2029";
    } else {
      out.append(text, i, decoded.width);
    }
    i += decoded.width;
  }
  out.push_back('"');
}

std::string WriteJson(const JsonObject& object) {
  // An answer has a handful of members: their order is found on the stack, without the
  // allocations of a vector and of std::stable_sort's buffer.
  std::array<const JsonMember*, kFewMembers> few{};
  std::vector<const JsonMember*> many;
  std::span<const JsonMember*> members(few.data(), object.size());
  if (object.size() > kFewMembers) {
    many.resize(object.size());
    members = many;
  }
  std::size_t size_hint = 2;
  for (std::size_t i = 0; i < object.size(); ++i) {
    const JsonMember& member = object[i];
    members[i] = &member;
    size_hint += member.name.size() + 4;
    if (const auto* text = std::get_if<std::string>(&member.value)) {
      size_hint += text->size() + 2;
    } else {
      size_hint += 5;
    }
  }
  const auto by_name = [](const JsonMember* a, const JsonMember* b) { return a->name < b->name; };
  if (members.size() > kFewMembers) {
    std::stable_sort(members.begin(), members.end(), by_name);
  } else {
    // Insertion sort: stable like std::stable_sort.
    for (std::size_t i = 1; i < members.size(); ++i) {
      const JsonMember* member = members[i];
      std::size_t j = i;
      for (; j > 0 && by_name(member, members[j - 1]); --j) members[j] = members[j - 1];
      members[j] = member;
    }
  }

  std::string out;
  out.reserve(size_hint);
  out.push_back('{');
  for (const JsonMember* member : members) {
    if (out.size() > 1) {
      out.push_back(',');
    }
    AppendJsonString(out, member->name);
    out.push_back(':');
    if (const auto* text = std::get_if<std::string>(&member->value)) {
      AppendJsonString(out, *text);
    } else {
      out += std::get<bool>(member->value) ? "true" : "false";
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace quenlith::http
