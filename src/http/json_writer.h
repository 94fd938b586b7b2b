#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenlith::http {

/// A member value: a text or a truth value.
using JsonValue = std::variant<std::string, bool>;

/// One member of a flat JSON object.
struct JsonMember {
  std::string name;
  JsonValue value;
};

/// A flat JSON object; the order given does not matter, the writer sorts.
using JsonObject = std::vector<JsonMember>;

/// The object as compact JSON text: members in ascending byte order of their names (equal
/// names keep their given order), no blanks, no final line end. Texts are escaped as \" \\ \b
/// \f \n \r \t, other controls as \u00xx, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and
/// U+2029 as \u2028 \u2029, and each byte that is not valid UTF-8 as \ufffd.
std::string WriteJson(const JsonObject& object);

/// Appends `text` as a JSON string, quotes included, with the escaping of WriteJson.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace quenlith::http
