#pragma once

#include "common/error.h"
#include "text/url.h"

namespace quenlith::text {

/// `reference` resolved against the absolute URL `base` (RFC 3986 section 5.2), dot segments
/// removed from the result's path as section 5.2.4 says. The fragment is the reference's own.
/// Fails when `base` has no scheme or is opaque while the reference is relative, or when the
/// resolved path is no valid escaped path.
[[nodiscard]] Result<Url> ResolveReference(const Url& base, const Url& reference);

}  // namespace quenlith::text
