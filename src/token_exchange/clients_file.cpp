/*
 * Parses the clients file line by line into a table of credentials keyed by client id. Each line
 * is cut into fields, checked for a repeated id, and then read by the rules of its method, with
 * the provider and the key resolved on the way. The first line that fails ends the parse with its
 * number, so no partial table is returned.
 */
#include "token_exchange/clients_file.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "text/ascii.h"

namespace quenlith::token_exchange {
namespace {

constexpr std::string_view kBlanks = " \t";

struct MethodName {
  std::string_view name;
  ClientMethod method;
};
// Names are matched exactly, case included.
constexpr MethodName kMethods[] = {
    {"client_secret_basic", ClientMethod::kClientSecretBasic},
    {"client_secret_post", ClientMethod::kClientSecretPost},
    {"private_key_jwt", ClientMethod::kPrivateKeyJwt},
};

std::optional<ClientMethod> MethodNamed(std::string_view name) {
  for (const MethodName& known : kMethods) {
    if (known.name == name) return known.method;
  }
  return std::nullopt;
}

// The fields are views into `line`, so they are valid only as long as the file's content is;
// whatever is kept must be copied.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = line.find_first_not_of(kBlanks);
  while (at != std::string_view::npos) {
    // For the last field the search finds nothing and is clamped to the line's size; the next
    // search from there finds nothing either and ends the loop.
    const std::size_t end = std::min(line.find_first_of(kBlanks, at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = line.find_first_not_of(kBlanks, end);
  }
  return fields;
}

bool LooksLikeAddress(std::string_view field) {
  return text::StartsWithIgnoringAsciiCase(field, "http://") ||
         text::StartsWithIgnoringAsciiCase(field, "https://");
}

// The provider a line names in `field`, or the default.
Result<text::UrlScope> ProviderOf(std::optional<std::string_view> field,
                                  const std::optional<text::UrlScope>& default_provider) {
  if (!field) {
    if (default_provider) return *default_provider;
    return Fail("no provider address at the end of the line, and no OIDC_ISSUER to take one from");
  }
  auto scope = text::ParseUrlScope(*field);
  // Not quoted: a secret with a blank in it would stand here.
  if (!scope) {
    return Fail(
        "the last field is not a provider base address (http or https, host, optional port and "
        "path)");
  }
  return std::move(*scope);
}

// The client of one line's fields, or why there is none. The messages name the method only
// once it is known: an unknown one may be a secret written one field too early.
Result<ClientCredentials> ReadLine(const std::vector<std::string_view>& fields,
                                   const KeyReader& read_key,
                                   const std::optional<text::UrlScope>& default_provider) {
  // The caller skips lines without fields, so fields[0], the client id, exists here.
  if (fields.size() < 2) return Fail("a method must follow the client id");
  const std::optional<ClientMethod> method = MethodNamed(fields[1]);
  if (!method) {
    return Fail(
        "unknown method, expected client_secret_basic, client_secret_post or "
        "private_key_jwt");
  }
  const std::string_view method_name = fields[1];
  if (*method == ClientMethod::kPrivateKeyJwt) {
    if (fields.size() < 3) return Fail("private_key_jwt needs the key file after the method");
    if (fields.size() > 5) {
      return Fail(
          "too many fields for private_key_jwt: the key file, a key id and a provider at most");
    }
    // Three fields leave both unset, five set both by position, and four set one of them by how
    // the field starts.
    std::optional<std::string_view> key_id;
    std::optional<std::string_view> provider;
    if (fields.size() == 5) {
      key_id = fields[3];
      provider = fields[4];
    } else if (fields.size() == 4) {
      (LooksLikeAddress(fields[3]) ? provider : key_id) = fields[3];
    }
    // The provider is settled before the key is read, so a line with a bad provider fails without
    // opening its key file.
    auto scope = ProviderOf(provider, default_provider);
    if (!scope) return std::unexpected(std::move(scope.error()));
    auto key = read_key(std::string(fields[2]));
    if (!key) return std::unexpected(std::move(key.error()));
    // The key is held by a shared pointer, so copies of these credentials share one key.
    return ClientCredentials{.method = *method,
                             .key = std::make_shared<const crypto::SigningKey>(std::move(*key)),
                             .key_id = std::string(key_id.value_or("")),
                             .provider = std::move(*scope)};
  }
  if (fields.size() < 3)
    return Fail(fmt::format("{} needs the secret after the method", method_name));
  // A secret with one blank makes four fields, and its second half is then tried as a provider;
  // with two blanks it makes five and fails here.
  if (fields.size() > 4) {
    return Fail(fmt::format(
        "too many fields for {}: a secret holds no blanks, and only a provider may follow it",
        method_name));
  }
  auto scope =
      ProviderOf(fields.size() == 4 ? std::optional(fields[3]) : std::nullopt, default_provider);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return ClientCredentials{
      .method = *method, .secret = std::string(fields[2]), .provider = std::move(*scope)};
}

}  // namespace

Result<ClientTable> ParseClientsFile(std::string_view file_path, std::string_view content,
                                     const KeyReader& read_key,
                                     const std::optional<text::UrlScope>& default_provider) {
  ClientTable clients;
  // Remembers the line each id was first seen on, for the message about a repeat. The transparent
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::size_t, std::less<>> first_lines;
  std::size_t number = 0;
  std::size_t at = 0;
  while (at < content.size()) {
    // A last line without "\n" ends at the content's size. Content that ends in "\n" yields no
    // extra line, and empty content yields an empty table.
    const std::size_t end = std::min(content.find('\n', at), content.size());
    std::string_view line = content.substr(at, end - at);
    at = end + 1;
    // Counted before any line is skipped, so blank and comment lines count too and the number
    // matches the file.
    ++number;
    // The CR must go before the split: it is not among the blanks, so it would stick to the last
    // field or make an empty line look used.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.empty() || fields[0].starts_with('#')) continue;
    const auto fault = [&](std::string_view reason) {
      return Fail(fmt::format("OIDC_CLIENTS_FILE {} line {}: {}", file_path, number, reason));
    };
    // Checked before ReadLine, so a repeated client is refused without its key file being read.
    if (const auto seen = first_lines.find(fields[0]); seen != first_lines.end()) {
      return fault(
          fmt::format("client {} is named twice (first on line {})", fields[0], seen->second));
    }
    auto client = ReadLine(fields, read_key, default_provider);
    if (!client) return fault(client.error().message);
    first_lines.emplace(fields[0], number);
    clients.emplace(fields[0], std::move(*client));
  }
  return clients;
}

}  // namespace quenlith::token_exchange
