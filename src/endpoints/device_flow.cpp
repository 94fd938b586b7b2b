// Polling for device sign-ins (RFC 8628): one timer per attempt on the flow's own I/O thread,
// each answer of the token endpoint judged until the attempt ends.
#include <algorithm>
#include <string>
#include <utility>

#include "endpoints/callback_outcome.h"
#include "endpoints/device_flow_impl.h"
#include "endpoints/device_poll.h"
#include "text/form_encoding.h"

namespace quenlith::endpoints {

namespace {

constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";

// The ending of an attempt whose code ran out before anyone signed in.
AttemptEnding Expired(const records::OidcRequest& attempt) {
  return Refused(attempt, std::string(kExpiredReason), metrics::Refusal::kCodeExpired);
}

// The shortest time limit of a poll: a deadline just reached still gets one honest try.
constexpr std::chrono::milliseconds kShortestPollLimit{1};

}  // namespace

void DeviceFlow::Impl::Wait(const AttemptPtr& attempt) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  attempts_.try_emplace(attempt.get(), attempt);
  attempt->timer.expires_at(
      NextPollAt(parts_.clock->SteadyNow(), attempt->interval, attempt->deadline));
  attempt->timer.async_wait([this, attempt](const boost::system::error_code& error) {
    if (error || Stopped()) return;  // the service is stopping
    if (parts_.clock->SteadyNow() >= attempt->deadline) {
      return Finish(attempt, Expired(attempt->record));
    }
    Poll(attempt);
  });
}

void DeviceFlow::Impl::Poll(const AttemptPtr& attempt) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      attempt->deadline - parts_.clock->SteadyNow());
  token_exchange::TokenRequest request{
      .url = attempt->token_endpoint,
      .content_type = std::string(text::kFormContentType),
      .body = text::EncodeForm({{"client_id", attempt->record.ClientID},
                                {"device_code", attempt->device_code},
                                {"grant_type", std::string(kDeviceCodeGrant)}}),
      .time_limit = std::clamp(left, kShortestPollLimit, parts_.token_time_limit),
      .body_limit = parts_.judge->TokenAnswerLimit(),
      .error_body_limit = kErrorAnswerLimit,
  };
  if (auto applied = parts_.client_authentication->Apply(attempt->record.ClientID,
                                                         attempt->token_endpoint, request);
      !applied) {
    return OnAnswer(attempt, std::unexpected(token_exchange::TokenFailure{
                                 token_exchange::TokenFailure::Kind::kBuild,
                                 std::move(applied.error().message)}));
  }
  parts_.token_client.Send(
      std::move(request), [self = shared_from_this(), attempt](token_exchange::TokenResult result) {
        self->OnAnswer(attempt, result);
      });
}

void DeviceFlow::Impl::OnAnswer(const AttemptPtr& attempt,
                                const token_exchange::TokenResult& result) {
  if (Stopped()) return;  // a request canceled by the stop is no answer
  const PollVerdict verdict = DecidePoll(result);
  if (verdict != PollVerdict::kTokenAnswer && parts_.clock->SteadyNow() >= attempt->deadline) {
    return Finish(attempt, Expired(attempt->record));
  }
  switch (verdict) {
    case PollVerdict::kPending:
    case PollVerdict::kSlowDown:
      attempt->interval = NextInterval(attempt->interval, verdict, attempt->lifetime);
      return Wait(attempt);
    case PollVerdict::kDenied:
      return Finish(attempt, Refused(attempt->record, std::string(kDeniedReason),
                                     metrics::Refusal::kSignInDenied));
    case PollVerdict::kExpired:
      return Finish(attempt, Expired(attempt->record));
    case PollVerdict::kFailed:
      return Finish(attempt, Refused(attempt->record, std::string(kFailedReason),
                                     metrics::Refusal::kTokenRequestFailed));
    case PollVerdict::kTokenAnswer:
      break;
  }
  parts_.judge->Judge(result, attempt->record,
                      [self = shared_from_this(), attempt](const Judgement& judgement) {
                        self->Finish(attempt, DecideEnding(judgement, attempt->record));
                      });
}

void DeviceFlow::Impl::Finish(const AttemptPtr& attempt, AttemptEnding ending) {
  {
    std::lock_guard lock(mutex_);
    attempts_.erase(attempt.get());
  }
  ApplyEnding(parts_.store, *parts_.observer, attempt->record.State, std::move(ending),
              [](EndingStored) {});
}

DeviceFlow::DeviceFlow(DeviceFlowParts parts) : impl_(std::make_shared<Impl>(std::move(parts))) {
  impl_->Run();
}

// Joining and locking throw only when the system itself fails; ending the process is right then.
DeviceFlow::~DeviceFlow() { Stop(); }  // NOLINT(bugprone-exception-escape)

void DeviceFlow::Start(http::RequestContext& context) { impl_->Start(context); }

void DeviceFlow::Stop() { impl_->Stop(); }

std::size_t DeviceFlow::Pending() const { return impl_->Pending(); }

}  // namespace quenlith::endpoints
