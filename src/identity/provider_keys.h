#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "identity/id_token.h"
#include "identity/provider_documents.h"

namespace quenlith::identity {

/// One document as the provider answered it.
struct FetchedDocument {
  std::string body;
  /// The answer's Cache-Control fields, joined by ", "; empty when none.
  std::string cache_control{};
};

/// Gets one document from the provider: a GET of `url`, with `bearer` as a bearer token when
/// not empty. `done` gets the document of a 200 answer, or a failure text that names no secret;
/// it is called once, on any thread, possibly before the call returns.
using Fetch = std::function<void(std::string url, std::string bearer,
                                 std::function<void(Result<FetchedDocument>)> done)>;

/// How long a key set is used before it is fetched again when its answer did not say.
inline constexpr std::chrono::minutes kDefaultKeySetLifetime{10};
/// The shortest and longest lifetimes a key set's answer may set.
inline constexpr std::chrono::minutes kShortestKeySetLifetime{1};
inline constexpr std::chrono::hours kLongestKeySetLifetime{24};

/// The lifetime of a key set whose answer carried `cache_control`: its max-age, kept between
/// kShortestKeySetLifetime and kLongestKeySetLifetime (no-store and no-cache count as 0); the
/// default when it names none.
std::chrono::seconds KeySetLifetime(std::string_view cache_control);

/// The steady clock, as the rate limits read it.

/// Reads a JWKS document (ParseKeySet, or a stand-in in tests).
using KeySetParser = std::function<Result<KeySet>(std::string_view)>;

/// What a callback needs of the provider.
struct ProviderView {
  KeySet keys;
  std::string userinfo_endpoint;
  /// The discovered device authorization and token endpoints; empty when not named.
  std::string device_authorization_endpoint{};
  std::string token_endpoint{};
};

/// Discovery and the provider's signing keys, fetched on first use and kept: the discovery for
/// good, the key set for its lifetime (KeySetLifetime), after which it is fetched again. A key
/// set whose fetch again fails stays in use for at most one more lifetime; a key set that was
/// never fetched is not used. A failed discovery or key fetch is tried again at most once a
/// minute; meanwhile requests fail at once (or use the old key set while it may be used). Each
/// failure of a first fetch leaves one log line, and each streak of failures to fetch a held key
/// set again leaves one. Requests that arrive while a fetch is under way wait for it. Safe for
/// concurrent use; hold it by shared_ptr, since fetches in flight keep it alive.
class ProviderKeys : public std::enable_shared_from_this<ProviderKeys> {
 public:
  /// The shortest time between two fetches of one kind after a failure, and between two
  /// refetches for an unknown key.
  static constexpr std::chrono::minutes kRetryInterval{1};

  using Done = std::function<void(Result<ProviderView>)>;

  ProviderKeys(std::string issuer, Fetch fetch, KeySetParser parse_keys,
               std::shared_ptr<const Clock> clock);

  /// The discovered endpoints and the keys, fetching what is not known yet.
  void Get(Done done);

  /// Fetches the key set again, for a token whose key is not in the set the caller saw, unless
  /// a refetch for that reason happened less than a minute ago: then it fails at once. Keys
  /// already fetched by someone else since the caller's view are given without a fetch.
  void Refresh(const KeySet& seen, Done done);

 private:
  enum class Step { kDiscovery, kKeys };

  using TimePoint = std::chrono::steady_clock::time_point;

  // Under `mutex_`: the current view, when both documents are known and the key set may still
  // be used at `now`.
  std::optional<ProviderView> ViewLocked(TimePoint now) const;
  // Under `mutex_`: why a request must fail now without fetching, if it must.
  std::optional<std::string> BlockedLocked(std::chrono::steady_clock::time_point now) const;
  void StartFetch(Step step);
  void OnDiscovery(Result<FetchedDocument> document);
  void OnKeys(Result<FetchedDocument> document);
  void Finish(const std::optional<std::string>& failure);

  const std::string issuer_;
  const Fetch fetch_;
  const KeySetParser parse_keys_;
  const std::shared_ptr<const Clock> clock_;  // its steady clock

  std::mutex mutex_;
  std::optional<Discovery> discovery_;
  std::optional<KeySet> keys_;
  std::optional<std::chrono::steady_clock::time_point> discovery_failed_at_;
  // The refusal text of the last failed discovery, given until it is tried again.
  std::string discovery_refusal_;
  TimePoint keys_fresh_until_{};   // fetched again at the first request from then on
  TimePoint keys_usable_until_{};  // not used from then on, until a fetch succeeds
  bool keys_failing_ = false;      // a failure streak of fetching the held key set again
  std::optional<std::chrono::steady_clock::time_point> keys_failed_at_;
  std::optional<std::chrono::steady_clock::time_point> refetched_at_;
  bool fetching_ = false;
  std::vector<Done> waiting_;
};

}  // namespace quenlith::identity
