/*
 * Maps each refusal to its metrics label by table lookup and supplies one shared observer whose
 * callbacks do nothing.
 */
#include "metrics/observer.h"

#include <array>

namespace quenlith::metrics {
namespace {

// Indexed by Refusal.
constexpr std::array<std::string_view, kRefusals> kRefusalLabels = {
    "provider_error", "token_request_failed", "unverified",   "different_user",
    "not_allowed",    "sign_in_denied",       "code_expired",
};

class SilentObserver final : public Observer {
 public:
  void ConnectionOpened() override {}
  void ConnectionClosed() override {}
  void RequestDone(std::string_view /*path*/, int /*status*/,
                   std::chrono::nanoseconds /*duration*/) override {}
  void LoginStarted() override {}
  void LoginAuthenticated() override {}
  void LoginRefused(Refusal /*refusal*/) override {}
  void TokenExchangeDone(TokenOutcome /*outcome*/, std::chrono::nanoseconds /*duration*/) override {
  }
  void StoreCapacityRefusal() override {}
};

}  // namespace

std::string_view RefusalLabel(Refusal refusal) {
  // The enumerator's value is the index, unchecked, so the table must keep the enum's order:
  // kUnverified is 2 and gives "unverified".
  return kRefusalLabels[static_cast<std::size_t>(refusal)];
}

Observer& NoObserver() {
  // Built once, on the first call, even when threads race; it holds no state, so callers can share
  // it without a lock.
  static SilentObserver silent;
  return silent;
}

}  // namespace quenlith::metrics
