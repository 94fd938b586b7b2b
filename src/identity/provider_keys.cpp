/*
 * Keeps one provider's discovery document and signing keys in memory and hands them to callbacks,
 * fetching what is missing or stale. Get and Refresh either answer from the held state or queue
 * the caller and start a fetch, and `fetching_` allows one run at a time. A run goes from
 * discovery, where that is still needed, to the key set, and Finish ends it by answering the
 * queue. The mutex guards the changing state but is released before fetches and callbacks, because
 * a fetch may complete before its call returns and a callback may call in again.
 */
#include "identity/provider_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "identity/settings.h"
#include "logging/process_logger.h"
#include "text/ascii.h"
#include "text/log_escape.h"

namespace quenlith::identity {
namespace {

constexpr std::string_view kDiscoveryFailed = "provider discovery failed";
constexpr std::string_view kKeysUnavailable = "provider keys unavailable";
constexpr std::string_view kRefetchTooSoon = "signing key not found";

constexpr std::string_view kMaxAge = "max-age";

// The number of seconds a max-age value names; a number too large for the type is as large as
// it gets, and anything else is no number.
std::optional<std::int64_t> Seconds(std::string_view value) {
  // A quoted number is read like a bare one. The size check keeps a lone quote from counting as
  // both the opening and the closing one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (value.empty() || !std::ranges::all_of(value, text::IsAsciiDigit)) return std::nullopt;
  std::int64_t seconds = 0;
  for (const char digit : value) {
    // Tested before multiplying, because signed overflow is undefined: while `seconds` is at most
    // (max - 9) / 10, ten times it plus a digit still fits.
    if (seconds > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
      return std::numeric_limits<std::int64_t>::max();
    }
    seconds = seconds * 10 + (digit - '0');
  }
  return seconds;
}

}  // namespace

std::chrono::seconds KeySetLifetime(std::string_view cache_control) {
  std::optional<std::int64_t> seconds;
  while (!cache_control.empty()) {
    // Without a further comma find gives npos, which min turns into the rest of the text. The same
    // cap below lets the last directive empty the text and end the loop.
    const std::size_t end = std::min(cache_control.find(','), cache_control.size());
    const std::string_view directive = text::TrimSpacesAndTabs(cache_control.substr(0, end));
    cache_control.remove_prefix(std::min(end + 1, cache_control.size()));
    const std::size_t equals = directive.find('=');
    const std::string_view name = text::TrimSpacesAndTabs(directive.substr(0, equals));
    // These win wherever they stand: "max-age=600, no-store" overwrites 600 with 0, and "no-store,
    // max-age=600" skips the max-age because `seconds` is already set. A max-age that is no number
    // leaves `seconds` empty, so a later one may still count.
    if (text::EqualsIgnoringAsciiCase(name, "no-store") ||
        text::EqualsIgnoringAsciiCase(name, "no-cache")) {
      seconds = 0;
    } else if (!seconds && equals != std::string_view::npos &&
               text::EqualsIgnoringAsciiCase(name, kMaxAge)) {
      seconds = Seconds(text::TrimSpacesAndTabs(directive.substr(equals + 1)));
    }
  }
  if (!seconds) return kDefaultKeySetLifetime;
  const std::chrono::seconds shortest = kShortestKeySetLifetime;
  const std::chrono::seconds longest = kLongestKeySetLifetime;
  // A max-age of 5 becomes 60 s and one of 999999 becomes 86400 s. The upper bound also keeps the
  // doubling in OnKeys far from overflow.
  return std::clamp(std::chrono::seconds(*seconds), shortest, longest);
}

ProviderKeys::ProviderKeys(std::string issuer, Fetch fetch, KeySetParser parse_keys,
                           std::shared_ptr<const Clock> clock)
    : issuer_(std::move(issuer)),
      fetch_(std::move(fetch)),
      parse_keys_(std::move(parse_keys)),
      clock_(std::move(clock)) {}

// Only a fresh key set is served without regard to fetches. Once it is stale, a request waits for
// the running fetch even if the old keys are still usable.
void ProviderKeys::Get(Done done) {
  std::unique_lock lock(mutex_);
  const TimePoint now = clock_->SteadyNow();
  if (now < keys_fresh_until_) {
    if (auto view = ViewLocked(now)) {
      // Unlocked before the callback runs, since `mutex_` is not recursive and a callback that
      // calls Get again would deadlock.
      lock.unlock();
      return done(std::move(*view));
    }
  }
  if (fetching_) {
    waiting_.push_back(std::move(done));
    return;
  }
  if (auto blocked = BlockedLocked(now)) {
    // Until the next try, a key set that may still be used serves as it is.
    auto view = ViewLocked(now);
    lock.unlock();
    if (view) return done(std::move(*view));
    return done(Fail(*blocked));
  }
  // Set under the same lock that queues the callback, so no second fetch can start and Finish is
  // sure to find this caller in the queue.
  fetching_ = true;
  waiting_.push_back(std::move(done));
  const Step step = discovery_ ? Step::kKeys : Step::kDiscovery;
  lock.unlock();
  StartFetch(step);
}

void ProviderKeys::Refresh(const KeySet& seen, Done done) {
  std::unique_lock lock(mutex_);
  // The running fetch may bring the missing key, so its result is awaited rather than fetching
  // twice.
  if (fetching_) {
    waiting_.push_back(std::move(done));
    return;
  }
  const TimePoint now = clock_->SteadyNow();
  auto view = ViewLocked(now);
  // With no usable or no fresh keys this is an ordinary fetch: Get applies its wait after
  // failures, and `refetched_at_` stays untouched.
  if (!view || now >= keys_fresh_until_) {
    lock.unlock();
    return Get(std::move(done));
  }
  if (keys_->keys() != seen.keys()) {
    lock.unlock();
    return done(std::move(*view));
  }
  // Tokens naming unknown keys could otherwise cause a fetch each. The time is stamped when the
  // refetch starts, so one that fails uses up the minute as well.
  if (refetched_at_ && now - *refetched_at_ < kRetryInterval) {
    lock.unlock();
    return done(Fail(std::string(kRefetchTooSoon)));
  }
  refetched_at_ = now;
  fetching_ = true;
  waiting_.push_back(std::move(done));
  lock.unlock();
  StartFetch(Step::kKeys);
}

std::optional<ProviderView> ProviderKeys::ViewLocked(TimePoint now) const {
  if (!discovery_ || !keys_ || now >= keys_usable_until_) return std::nullopt;
  return ProviderView{.keys = *keys_,
                      .userinfo_endpoint = discovery_->userinfo_endpoint,
                      .device_authorization_endpoint = discovery_->device_authorization_endpoint,
                      .token_endpoint = discovery_->token_endpoint};
}

// Only the step that would run next can block: a failed discovery while none is held, a failed key
// fetch afterwards. Exactly one minute after the failure the request is no longer blocked.
std::optional<std::string> ProviderKeys::BlockedLocked(TimePoint now) const {
  if (!discovery_) {
    if (discovery_failed_at_ && now - *discovery_failed_at_ < kRetryInterval) {
      return discovery_refusal_;
    }
  } else if (keys_failed_at_ && now - *keys_failed_at_ < kRetryInterval) {
    return std::string(kKeysUnavailable);
  }
  return std::nullopt;
}

// Call it without holding `mutex_`: it locks for the key step, and `fetch_` may run the callback
// at once. The captured `self` keeps the object alive until the answer comes. Step::kKeys requires
// that `discovery_` is set.
void ProviderKeys::StartFetch(Step step) {
  auto self = shared_from_this();
  if (step == Step::kDiscovery) {
    return fetch_(DiscoveryAddress(issuer_), {}, [self](Result<FetchedDocument> document) {
      self->OnDiscovery(std::move(document));
    });
  }
  std::string jwks_uri;
  {
    const std::scoped_lock lock(mutex_);
    jwks_uri = discovery_->jwks_uri;
  }
  fetch_(std::move(jwks_uri), {},
         [self](Result<FetchedDocument> document) { self->OnKeys(std::move(document)); });
}

void ProviderKeys::OnDiscovery(Result<FetchedDocument> document) {
  // Tells a document that came but was unusable from a fetch that failed; both end up as an error
  // in `discovery`.
  const bool body = document.has_value();
  Result<Discovery> discovery = document ? ParseDiscovery(document->body, issuer_)
                                         : Result<Discovery>(std::unexpected(document.error()));
  if (!discovery) {
    const std::string address = DiscoveryAddress(issuer_);
    logging::Print(
        "Identity verification cannot start, discovery failed: {}",
        text::EscapeForLog(body ? fmt::format("{} ({})", discovery.error().message, address)
                                : discovery.error().message));
    // A document that came but cannot be used names the mistake in each refusal too, so the
    // caller sees it without the service's log; a fetch that failed keeps its details there.
    std::string refusal = body ? fmt::format("{}: {}", kDiscoveryFailed, discovery.error().message)
                               : std::string(kDiscoveryFailed);
    {
      const std::scoped_lock lock(mutex_);
      discovery_failed_at_ = clock_->SteadyNow();
      discovery_refusal_ = refusal;
    }
    return Finish(std::move(refusal));
  }
  {
    const std::scoped_lock lock(mutex_);
    discovery_ = std::move(*discovery);
    discovery_failed_at_.reset();
  }
  // `fetching_` stays true between the two steps, so requests arriving now join the queue and are
  // answered after the key set.
  StartFetch(Step::kKeys);
}

void ProviderKeys::OnKeys(Result<FetchedDocument> document) {
  Result<KeySet> keys =
      document ? parse_keys_(document->body) : Result<KeySet>(std::unexpected(document.error()));
  const TimePoint now = clock_->SteadyNow();
  if (!keys) {
    bool held = false;
    bool first_of_streak = true;
    std::optional<ProviderView> usable;
    std::chrono::seconds usable_for{};
    {
      const std::scoped_lock lock(mutex_);
      keys_failed_at_ = now;
      held = keys_.has_value();
      if (held) {
        // Read before the flag is set, so only the first failure since the last success is logged
        // for a held key set.
        first_of_streak = !keys_failing_;
        keys_failing_ = true;
      }
      usable = ViewLocked(now);
      // Rounded up so that the logged "at most" holds: 90.2 s left is printed as 91.
      if (usable) usable_for = std::chrono::ceil<std::chrono::seconds>(keys_usable_until_ - now);
    }
    const std::string reason = text::EscapeForLog(keys.error().message);
    if (!held) {
      logging::Print("The provider's signing keys could not be read: {}", reason);
    } else if (first_of_streak) {
      logging::Print("The provider's signing keys could not be fetched again: {}; {}", reason,
                     usable ? fmt::format("the keys fetched before stay in use for at most {} s",
                                          usable_for.count())
                            : std::string("no keys are in use until they are fetched"));
    }
    // A failed fetch is no failure for the waiting callers while the old keys may still be used;
    // Finish then gives them the old view.
    return Finish(usable ? std::nullopt : std::optional(std::string(kKeysUnavailable)));
  }
  const std::chrono::seconds lifetime = KeySetLifetime(document->cache_control);
  {
    const std::scoped_lock lock(mutex_);
    // The new set replaces the old one whole, so a key the provider dropped is gone at once. With
    // a lifetime of 300 s the set is fresh for 300 s and usable for 600 s, which leaves one
    // lifetime to recover from failed fetches.
    keys_ = std::move(*keys);
    keys_fresh_until_ = now + lifetime;
    keys_usable_until_ = now + 2 * lifetime;
    keys_failed_at_.reset();
    keys_failing_ = false;
  }
  Finish(std::nullopt);
}

void ProviderKeys::Finish(const std::optional<std::string>& failure) {
  std::vector<Done> waiting;
  std::optional<ProviderView> view;
  {
    const std::scoped_lock lock(mutex_);
    fetching_ = false;
    // The queue is taken under the lock that clears `fetching_`. A request arriving later
    // therefore starts its own fetch instead of joining a queue that nobody will answer.
    waiting.swap(waiting_);
    view = ViewLocked(clock_->SteadyNow());
  }
  for (Done& done : waiting) {
    if (failure || !view) {
      done(Fail(failure.value_or(std::string(kKeysUnavailable))));
    } else {
      done(*view);
    }
  }
}

}  // namespace quenlith::identity
