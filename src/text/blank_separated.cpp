/*
 * Splits text into words by searching in turn for the next non-blank and the next blank; no
 * characters are copied, so the words last only as long as the list's storage.
 */
#include "text/blank_separated.h"

namespace quenlith::text {

std::vector<std::string_view> SplitBlankSeparated(std::string_view list) {
  constexpr std::string_view kBlanks = " \t";
  std::vector<std::string_view> words;
  std::size_t start = list.find_first_not_of(kBlanks);
  while (start != std::string_view::npos) {
    const std::size_t end = list.find_first_of(kBlanks, start);
    // The last word may have no blank after it; npos as the length then takes the rest.
    words.push_back(list.substr(start, end == std::string_view::npos ? end : end - start));
    start = end == std::string_view::npos ? end : list.find_first_not_of(kBlanks, end);
  }
  return words;
}

}  // namespace quenlith::text
