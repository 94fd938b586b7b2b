/*
 * Turns a login record into one text value and back. A single table pairs each field's name with a
 * pointer to its member; both directions walk it, and the member's type picks how a value is
 * written and read. Values carry their length in front, so they can hold any bytes, separators
 * included, without escaping. Decoding stops at the first malformed field and returns the error,
 * not a partly filled record.
 */
#include "records/record_codec.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quenlith::records {
namespace {

// One row per field of the record. Text fields are kept byte for byte; flags as "1" or "0";
// numbers in decimal.
// Names are the record's own and never change once written: they are what other instances read.
using Member = std::variant<std::string OidcRequest::*, bool OidcRequest::*,
                            std::vector<std::string> OidcRequest::*, std::int64_t OidcRequest::*>;

struct Field {
  std::string_view name;
  Member member;
};

// The order of the rows sets the order of fields in the encoded value. Decoding finds rows by
// name, so it accepts fields in any order.
const std::array kFields{
    Field{"Url", &OidcRequest::Url},
    Field{"State", &OidcRequest::State},
    Field{"CodeVerifier", &OidcRequest::CodeVerifier},
    Field{"ClientID", &OidcRequest::ClientID},
    Field{"Authenticated", &OidcRequest::Authenticated},
    Field{"Nonce", &OidcRequest::Nonce},
    Field{"RequestedUser", &OidcRequest::RequestedUser},
    Field{"Refused", &OidcRequest::Refused},
    Field{"Subject", &OidcRequest::Subject},
    Field{"IdentityUser", &OidcRequest::IdentityUser},
    Field{"GroupsReported", &OidcRequest::GroupsReported},
    Field{"Groups", &OidcRequest::Groups},
    Field{"Flow", &OidcRequest::Flow},
    Field{"LifetimeSeconds", &OidcRequest::LifetimeSeconds},
};

// The size counts the value's bytes alone, without the line feed: a State of "a=b" becomes
// "State=3:a=b" and a line feed.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += '=';
  out += std::to_string(value.size());
  out += ':';
  out += value;
  out += '\n';
}

}  // namespace

std::string EncodeTextList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    out += std::to_string(item.size());
    out += ':';
    out += item;
  }
  return out;
}

Result<std::vector<std::string>> DecodeTextList(std::string_view value) {
  std::vector<std::string> items;
  while (!value.empty()) {
    constexpr char kBadList[] = "unreadable record: a bad list";
    // For "3:vpn5:staff" the first colon is at 1 and the length is 3, so "vpn" is taken and 5
    // characters are dropped, leaving "5:staff" for the next round.
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(kBadList);
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + colon, length);
    // Parsing must end exactly at the colon, which refuses "3x:". The length is compared with what
    // is left after the colon by subtraction, since adding to a huge length could wrap around.
    if (error != std::errc() || end != value.data() + colon || length > value.size() - colon - 1) {
      return Fail(kBadList);
    }
    items.emplace_back(value.substr(colon + 1, length));
    value.remove_prefix(colon + 1 + length);
  }
  return items;
}

namespace {

Result<void> SetField(OidcRequest& record, const Member& member, std::string_view value) {
  if (const auto* text = std::get_if<std::string OidcRequest::*>(&member)) {
    record.*(*text) = std::string(value);
    return {};
  }
  if (const auto* list = std::get_if<std::vector<std::string> OidcRequest::*>(&member)) {
    auto items = DecodeTextList(value);
    if (!items) return std::unexpected(items.error());
    record.*(*list) = std::move(*items);
    return {};
  }
  if (const auto* number = std::get_if<std::int64_t OidcRequest::*>(&member)) {
    std::int64_t parsed = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
      return Fail("unreadable record: a number is not one");
    }
    record.*(*number) = parsed;
    return {};
  }
  if (value != "1" && value != "0") {
    return Fail("unreadable record: a flag is neither 1 nor 0");
  }
  // The three other alternatives have returned by now, so the member is a flag and std::get cannot
  // throw.
  record.*std::get<bool OidcRequest::*>(member) = value == "1";
  return {};
}

}  // namespace

std::string EncodeRecord(const OidcRequest& request) {
  std::string out;
  for (const Field& field : kFields) {
    std::visit(
        [&](const auto& member) {
          using Value = std::remove_cvref_t<decltype(request.*member)>;
          if constexpr (std::is_same_v<Value, bool>) {
            AppendField(out, field.name, request.*member ? "1" : "0");
          } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
            // The list is encoded first and then wrapped as one value: groups vpn and staff give
            // "Groups=12:3:vpn5:staff", 12 being the size of the whole list text.
            AppendField(out, field.name, EncodeTextList(request.*member));
          } else if constexpr (std::is_same_v<Value, std::int64_t>) {
            AppendField(out, field.name, std::to_string(request.*member));
          } else {
            AppendField(out, field.name, request.*member);
          }
        },
        field.member);
  }
  return out;
}

Result<OidcRequest> DecodeRecord(std::string_view encoded) {
  OidcRequest record;
  while (!encoded.empty()) {
    // Both searches find the separators of the field's head, because the value, which may hold
    // either character, comes after them.
    const std::size_t equals = encoded.find('=');
    const std::size_t colon = encoded.find(':');
    if (equals == std::string_view::npos || colon == std::string_view::npos || colon < equals) {
      return Fail("unreadable record: a field without its name or length");
    }
    const std::string_view name = encoded.substr(0, equals);
    const std::string_view digits = encoded.substr(equals + 1, colon - equals - 1);
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
      return Fail("unreadable record: a bad length");
    }
    encoded.remove_prefix(colon + 1);
    // A length equal to what remains is refused too: the line feed needs one more byte, and this
    // test keeps the index after it in range.
    if (length >= encoded.size() || encoded[length] != '\n') {
      return Fail("unreadable record: a field cut short");
    }
    const std::string_view value = encoded.substr(0, length);
    encoded.remove_prefix(length + 1);
    // The field is already cut off the input here, so a name without a row changes nothing. When a
    // name comes twice, the last value stays.
    for (const Field& field : kFields) {
      if (field.name == name) {
        if (auto set = SetField(record, field.member, value); !set) {
          return std::unexpected(set.error());
        }
      }
    }
  }
  return record;
}

}  // namespace quenlith::records
