#pragma once

#include <string>
#include <string_view>

namespace quenlith::oauth {

/// The address of the provider's token endpoint: `endpoint` joined as a path to `base_uri`
/// (joined with "/" and cleaned, never above the root, a final "/" of `endpoint` kept, characters
/// a path cannot hold percent-encoded, a "%" that starts no valid escape written as "%25"),
/// with the scheme (lower-cased) and host of `base_uri`. A `base_uri` that cannot be parsed
/// gives empty text; an empty one gives the cleaned endpoint alone, without a leading "/".
std::string TokenAddress(std::string_view base_uri, std::string_view endpoint);

}  // namespace quenlith::oauth
