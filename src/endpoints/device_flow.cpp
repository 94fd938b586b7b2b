#include "endpoints/device_flow.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "endpoints/answer_texts.h"
#include "endpoints/attempt_ending.h"
#include "endpoints/callback_outcome.h"
#include "endpoints/device_poll.h"
#include "endpoints/endpoints.h"
#include "http/status.h"
#include "logging/process_logger.h"
#include "oauth/oidc_params.h"
#include "oauth/state.h"
#include "text/form_encoding.h"
#include "text/log_escape.h"

namespace quenlith::endpoints {

namespace {

namespace net = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using SharedCompletion = std::shared_ptr<http::Completion>;

constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";

// The longest a device code is asked for.
constexpr std::chrono::seconds kLongestCode{std::chrono::hours(24)};

// The ending of an attempt whose code ran out before anyone signed in.
AttemptEnding Expired(const records::OidcRequest& attempt) {
  return Refused(attempt, std::string(kExpiredReason), metrics::Refusal::kCodeExpired);
}

// The shortest time limit of a poll: a deadline just reached still gets one honest try.
constexpr std::chrono::milliseconds kShortestPollLimit{1};

// The address of a record that holds an attempt's place while the provider is asked for its
// code; replaced before anyone learns the attempt's key.
constexpr std::string_view kPlaceHeld = "device-start";

}  // namespace

class DeviceFlow::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(DeviceFlowParts parts) : parts_(std::move(parts)) {}

  void Run() {
    thread_ = std::thread([this] { io_.run(); });
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      for (auto& [key, attempt] : attempts_) attempt->timer.cancel();
    }
    work_.reset();
    if (thread_.joinable()) thread_.join();
    // Runs the canceled waits here, so that they let go of their attempts.
    io_.restart();
    io_.poll();
    std::lock_guard lock(mutex_);
    attempts_.clear();
  }

  bool Stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  std::size_t Pending() const {
    std::lock_guard lock(mutex_);
    return attempts_.size();
  }

  void Start(http::RequestContext& context);

 private:
  // One device sign-in being asked for. Its parts are used by one step at a time: the timer's
  // handler, then the token request's completion, then the next wait.
  struct Attempt {
    std::shared_ptr<Impl> owner;  // before the timer: the timer's context outlives it
    records::OidcRequest record;
    std::string device_code;
    std::string token_endpoint;
    std::chrono::seconds interval;
    std::chrono::seconds lifetime;
    SteadyClock::time_point deadline;
    net::steady_timer timer;
  };
  using AttemptPtr = std::shared_ptr<Attempt>;

  // A start on its way to the provider: the request and what it answers, and the attempt's key,
  // whose place in the store is held until the provider has answered.
  struct Starting {
    http::RequestContext& context;
    SharedCompletion completion;
    std::string uuid;
    std::string client_id;
    AttemptTerms terms;
  };
  using StartingPtr = std::shared_ptr<Starting>;

  std::chrono::seconds PlaceHeldFor() const;
  void Reserved(const StartingPtr& start);
  void Authorize(const StartingPtr& start, const identity::ProviderView& view);
  void Keep(const StartingPtr& start, std::string token_endpoint,
            identity::DeviceAuthorization grant);
  void GiveBack(const StartingPtr& start, std::move_only_function<void()> then);
  void Refuse502(const StartingPtr& start, std::string_view details);
  void RefuseOutsideProvider(const StartingPtr& start, std::string_view address,
                             const Error& reason);
  void Wait(const AttemptPtr& attempt);
  void Poll(const AttemptPtr& attempt);
  void OnAnswer(const AttemptPtr& attempt, const token_exchange::TokenResult& result);
  void Finish(const AttemptPtr& attempt, AttemptEnding ending);

  const DeviceFlowParts parts_;
  net::io_context io_{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{
      net::make_work_guard(io_)};
  std::thread thread_;

  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::unordered_map<const Attempt*, AttemptPtr> attempts_;
};

std::chrono::seconds DeviceFlow::Impl::PlaceHeldFor() const {
  // Discovery and the device authorization request, each within the token time limit.
  return std::chrono::ceil<std::chrono::seconds>(2 * parts_.token_time_limit) + parts_.expiry_grace;
}

void DeviceFlow::Impl::GiveBack(const StartingPtr& start, std::move_only_function<void()> then) {
  parts_.store.RemoveRecord(start->uuid,
                            [then = std::move(then)](records::StoreResult<void>) mutable {
                              // A place that cannot be given back now goes when its short lifetime
                              // ends.
                              then();
                            });
}

void DeviceFlow::Impl::Refuse502(const StartingPtr& start, std::string_view details) {
  logging::Print("Device authorization failed for client {}: {}",
                 text::EscapeForLog(start->client_id), text::EscapeForLog(details));
  GiveBack(start, [start, body = DeviceFailureAnswer(details)] {
    start->context.Data(http::status::kBadGateway, http::kJsonContentType, body);
    (*start->completion)();
  });
}

void DeviceFlow::Impl::RefuseOutsideProvider(const StartingPtr& start, std::string_view address,
                                             const Error& reason) {
  LogOutsideProvider(start->client_id, address);
  GiveBack(start, [start, message = reason.message] {
    start->context.ErrorAnswer(http::status::kBadRequest, message);
    (*start->completion)();
  });
}

void DeviceFlow::Impl::Start(http::RequestContext& context) {
  std::string client_id(context.Query("appid"));
  if (client_id.empty()) {
    context.ErrorAnswer(http::status::kBadRequest, "appid is required");
    return;
  }
  auto terms = parts_.judge->TermsOfAttempt(context.Query("user"));
  if (!terms) {
    context.ErrorAnswer(http::status::kInternalServerError, terms.error().message);
    return;
  }
  auto uuid = oauth::GenerateState(oauth::kStateBytes);
  if (!uuid) {
    context.ErrorAnswer(http::status::kInternalServerError, kStateFailed);
    return;
  }
  auto start = std::make_shared<Starting>(Starting{
      .context = context,
      .completion = std::make_shared<http::Completion>(context.Defer()),
      .uuid = std::move(*uuid),
      .client_id = std::move(client_id),
      .terms = std::move(*terms),
  });
  // The place in the store is taken before the provider is asked: a full store costs the
  // provider nothing, and a code it hands out always has a place to go.
  const records::OidcRequest place{.Url = std::string(kPlaceHeld),
                                   .State = start->uuid,
                                   .CodeVerifier = {},
                                   .ClientID = start->client_id,
                                   .Flow = std::string(records::kDeviceFlow),
                                   .LifetimeSeconds = PlaceHeldFor().count()};
  parts_.store.SaveRecord(place, [self = shared_from_this(), start](records::SaveResult saved) {
    if (!saved) {
      CountFullStore(*self->parts_.observer, saved.error());
      LogSaveFailure(saved.error());
      start->context.ErrorAnswer(http::status::kInternalServerError, kSaveFailed);
      return (*start->completion)();
    }
    self->Reserved(start);
  });
}

void DeviceFlow::Impl::Reserved(const StartingPtr& start) {
  parts_.provider->Endpoints(
      [self = shared_from_this(), start](Result<identity::ProviderView> view) {
        if (!view) return self->Refuse502(start, view.error().message);
        self->Authorize(start, *view);
      });
}

void DeviceFlow::Impl::Authorize(const StartingPtr& start, const identity::ProviderView& view) {
  if (view.device_authorization_endpoint.empty()) {
    return Refuse502(start, "the provider names no device_authorization_endpoint");
  }
  if (view.token_endpoint.empty()) {
    return Refuse502(start, "the provider names no token_endpoint");
  }
  const token_exchange::ClientAuthentication& clients = *parts_.client_authentication;
  if (clients.Confidential(start->client_id)) {
    for (const std::string& address : {view.device_authorization_endpoint, view.token_endpoint}) {
      if (auto admitted = clients.Admits(start->client_id, address); !admitted) {
        return RefuseOutsideProvider(start, address, admitted.error());
      }
    }
  }
  const std::string scope =
      start->terms.scope.empty() ? std::string(oauth::kDefaultScope) : start->terms.scope;
  token_exchange::TokenRequest request{
      .url = view.device_authorization_endpoint,
      .content_type = std::string(text::kFormContentType),
      .body = text::EncodeForm({{"client_id", start->client_id}, {"scope", scope}}),
      .time_limit = parts_.token_time_limit,
      .body_limit = kErrorAnswerLimit,
  };
  // The assertion's audience is the token endpoint, as for every poll after it.
  if (auto applied = clients.Apply(start->client_id, view.token_endpoint, request); !applied) {
    return Refuse502(start, applied.error().message);
  }
  parts_.token_client.Send(std::move(request),
                           [self = shared_from_this(), start, token_endpoint = view.token_endpoint](
                               token_exchange::TokenResult result) mutable {
                             if (!result) return self->Refuse502(start, result.error().message);
                             if (result->status != http::status::kOk) {
                               return self->Refuse502(start, result->status_line);
                             }
                             auto grant = identity::ParseDeviceAuthorization(result->body);
                             if (!grant) return self->Refuse502(start, grant.error().message);
                             self->Keep(start, std::move(token_endpoint), std::move(*grant));
                           });
}

void DeviceFlow::Impl::Keep(const StartingPtr& start, std::string token_endpoint,
                            identity::DeviceAuthorization grant) {
  // A code the provider says lives longer is asked for a day at most, and the caller told so:
  // the clock arithmetic of its deadline stays far from overflow. Its interval is kept within
  // a second and that life, so that no answer of the provider can make the polls run tight.
  grant.expires_in = std::min(grant.expires_in, kLongestCode.count());
  const auto lifetime = std::chrono::seconds(grant.expires_in);
  const std::chrono::seconds interval = PollInterval(grant.interval, lifetime);
  grant.interval = interval.count();
  auto attempt = std::make_shared<Attempt>(Attempt{
      .owner = shared_from_this(),
      .record = {.Url = grant.verification_uri,
                 .State = start->uuid,
                 .CodeVerifier = {},
                 .ClientID = start->client_id,
                 .RequestedUser = std::move(start->terms.requested_user),
                 .Flow = std::string(records::kDeviceFlow),
                 // Long enough for the refusal at expiry to replace it before it goes.
                 .LifetimeSeconds = (lifetime + parts_.expiry_grace).count()},
      .device_code = std::move(grant.device_code),
      .token_endpoint = std::move(token_endpoint),
      .interval = interval,
      .lifetime = lifetime,
      .deadline = parts_.clock->SteadyNow() + lifetime,
      .timer = net::steady_timer(io_),
  });
  std::string answer = DeviceStartAnswer(attempt->record.State, grant);
  // Replaces the held place, which a full store never refuses.
  parts_.store.SaveRecord(attempt->record, [self = shared_from_this(), start, attempt,
                                            answer = std::move(answer)](records::SaveResult saved) {
    if (!saved) {
      CountFullStore(*self->parts_.observer, saved.error());
      LogSaveFailure(saved.error());
      start->context.ErrorAnswer(http::status::kInternalServerError, kSaveFailed);
      return (*start->completion)();
    }
    logging::Print("Device sign-in started for UUID: {} (client {})",
                   text::EscapeForLog(attempt->record.State),
                   text::EscapeForLog(attempt->record.ClientID));
    self->parts_.observer->LoginStarted();
    start->context.Data(http::status::kOk, http::kJsonContentType, answer);
    (*start->completion)();
    self->Wait(attempt);
  });
}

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
