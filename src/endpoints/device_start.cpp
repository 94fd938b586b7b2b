// Starting a device sign-in: the attempt's place in the store, the provider's device endpoint,
// and the attempt kept for polling.
#include <algorithm>
#include <string>
#include <utility>

#include "endpoints/answer_texts.h"
#include "endpoints/device_flow_impl.h"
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

// The longest a device code is asked for.
constexpr std::chrono::seconds kLongestCode{std::chrono::hours(24)};

// The address of a record that holds an attempt's place while the provider is asked for its
// code; replaced before anyone learns the attempt's key.
constexpr std::string_view kPlaceHeld = "device-start";

}  // namespace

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

void DeviceFlow::Impl::RefuseUnsaved(const StartingPtr& start,
                                     const records::StoreFailure& failure) {
  CountFullStore(*parts_.observer, failure);
  LogSaveFailure(failure);
  start->context.ErrorAnswer(http::status::kInternalServerError, kSaveFailed);
  (*start->completion)();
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
    if (!saved) return self->RefuseUnsaved(start, saved.error());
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
      .timer = boost::asio::steady_timer(io_),
  });
  std::string answer = DeviceStartAnswer(attempt->record.State, grant);
  // Replaces the held place, which a full store never refuses.
  parts_.store.SaveRecord(attempt->record, [self = shared_from_this(), start, attempt,
                                            answer = std::move(answer)](records::SaveResult saved) {
    if (!saved) return self->RefuseUnsaved(start, saved.error());
    logging::Print("Device sign-in started for UUID: {} (client {})",
                   text::EscapeForLog(attempt->record.State),
                   text::EscapeForLog(attempt->record.ClientID));
    self->parts_.observer->LoginStarted();
    start->context.Data(http::status::kOk, http::kJsonContentType, answer);
    (*start->completion)();
    self->Wait(attempt);
  });
}

}  // namespace quenlith::endpoints
