#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith::http {

/// The parameters of one query, decoded, in the order of the query.
class QueryValues {
 public:
  /// Value of the first occurrence of `name` (compared exactly), or nullopt when it is absent.
  /// The view lives as long as this object.
  std::optional<std::string_view> First(std::string_view name) const;

  /// Number of parameters kept, repeats included.
  std::size_t size() const { return entries_.size(); }

 private:
  friend QueryValues ParseQuery(std::string_view raw_query);

  // Offsets into `bytes_` rather than views, so that copies and moves stay valid.
  struct Entry {
    std::uint32_t name_begin;
    std::uint32_t name_size;
    std::uint32_t value_begin;
    std::uint32_t value_size;
  };

  std::string bytes_;
  std::vector<Entry> entries_;
};

/// Parses a raw query (the text after the first "?"): pieces cut at "&", empty pieces skipped,
/// a piece holding ";" ignored, name and value split at the first "=", "+" read as a blank and
/// "%XX" as that byte; a piece with a "%" not followed by two hex digits is ignored. Never fails.
QueryValues ParseQuery(std::string_view raw_query);

}  // namespace quenlith::http
