#include "identity/provider_keys.h"

#include <fmt/format.h>

#include <utility>

#include "identity/settings.h"
#include "logging/process_logger.h"
#include "text/log_escape.h"

namespace quenlith::identity {
namespace {

constexpr std::string_view kDiscoveryFailed = "provider discovery failed";
constexpr std::string_view kKeysUnavailable = "provider keys unavailable";
constexpr std::string_view kRefetchTooSoon = "signing key not found";

}  // namespace

ProviderKeys::ProviderKeys(std::string issuer, Fetch fetch, KeySetParser parse_keys, SteadyNow now)
    : issuer_(std::move(issuer)),
      fetch_(std::move(fetch)),
      parse_keys_(std::move(parse_keys)),
      now_(std::move(now)) {}

void ProviderKeys::Get(Done done) {
  std::unique_lock lock(mutex_);
  if (auto view = ViewLocked()) {
    lock.unlock();
    return done(std::move(*view));
  }
  if (fetching_) {
    waiting_.push_back(std::move(done));
    return;
  }
  if (auto blocked = BlockedLocked(now_())) {
    lock.unlock();
    return done(Fail(*blocked));
  }
  fetching_ = true;
  waiting_.push_back(std::move(done));
  const Step step = discovery_ ? Step::kKeys : Step::kDiscovery;
  lock.unlock();
  StartFetch(step);
}

void ProviderKeys::Refresh(const KeySet& seen, Done done) {
  std::unique_lock lock(mutex_);
  if (fetching_) {
    waiting_.push_back(std::move(done));
    return;
  }
  if (!discovery_ || !keys_) {
    lock.unlock();
    return Get(std::move(done));
  }
  if (keys_->keys() != seen.keys()) {
    auto view = ViewLocked();
    lock.unlock();
    return done(std::move(*view));
  }
  const auto now = now_();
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

std::optional<ProviderView> ProviderKeys::ViewLocked() const {
  if (!discovery_ || !keys_) return std::nullopt;
  return ProviderView{.keys = *keys_,
                      .userinfo_endpoint = discovery_->userinfo_endpoint,
                      .device_authorization_endpoint = discovery_->device_authorization_endpoint,
                      .token_endpoint = discovery_->token_endpoint};
}

std::optional<std::string> ProviderKeys::BlockedLocked(
    std::chrono::steady_clock::time_point now) const {
  if (!discovery_) {
    if (discovery_failed_at_ && now - *discovery_failed_at_ < kRetryInterval) {
      return discovery_refusal_;
    }
  } else if (keys_failed_at_ && now - *keys_failed_at_ < kRetryInterval) {
    return std::string(kKeysUnavailable);
  }
  return std::nullopt;
}

void ProviderKeys::StartFetch(Step step) {
  auto self = shared_from_this();
  if (step == Step::kDiscovery) {
    return fetch_(DiscoveryAddress(issuer_), {},
                  [self](Result<std::string> body) { self->OnDiscovery(std::move(body)); });
  }
  std::string jwks_uri;
  {
    const std::scoped_lock lock(mutex_);
    jwks_uri = discovery_->jwks_uri;
  }
  fetch_(std::move(jwks_uri), {},
         [self](Result<std::string> body) { self->OnKeys(std::move(body)); });
}

void ProviderKeys::OnDiscovery(Result<std::string> body) {
  Result<Discovery> discovery =
      body ? ParseDiscovery(*body, issuer_) : Result<Discovery>(std::unexpected(body.error()));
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
      discovery_failed_at_ = now_();
      discovery_refusal_ = refusal;
    }
    return Finish(std::move(refusal));
  }
  {
    const std::scoped_lock lock(mutex_);
    discovery_ = std::move(*discovery);
    discovery_failed_at_.reset();
  }
  StartFetch(Step::kKeys);
}

void ProviderKeys::OnKeys(Result<std::string> body) {
  Result<KeySet> keys = body ? parse_keys_(*body) : Result<KeySet>(std::unexpected(body.error()));
  if (!keys) {
    logging::Print("The provider's signing keys could not be read: {}",
                   text::EscapeForLog(keys.error().message));
    {
      const std::scoped_lock lock(mutex_);
      keys_failed_at_ = now_();
    }
    return Finish(std::string(kKeysUnavailable));
  }
  {
    const std::scoped_lock lock(mutex_);
    keys_ = std::move(*keys);
    keys_failed_at_.reset();
  }
  Finish(std::nullopt);
}

void ProviderKeys::Finish(const std::optional<std::string>& failure) {
  std::vector<Done> waiting;
  std::optional<ProviderView> view;
  {
    const std::scoped_lock lock(mutex_);
    fetching_ = false;
    waiting.swap(waiting_);
    view = ViewLocked();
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
