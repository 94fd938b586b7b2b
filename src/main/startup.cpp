#include "main/startup.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/flags.h"
#include "config/config.h"
#include "config/optional_settings.h"
#include "config/settings_snapshot.h"
#include "crypto/crypto.h"
#include "endpoints/device_flow.h"
#include "endpoints/endpoints.h"
#include "endpoints/identity_judge.h"
#include "endpoints/token_endpoint_judge.h"
#include "gates/gate_stages.h"
#include "identity/identity_check.h"
#include "identity/settings.h"
#include "logging/log_tee.h"
#include "logging/process_logger.h"
#include "main/feature_settings.h"
#include "main/program.h"
#include "main/routes.h"
#include "metrics/metrics.h"
#include "platform/environment_lookup.h"
#include "platform/interrupt.h"
#include "platform/output.h"
#include "platform/process.h"
#include "records/memory_store.h"
#include "records/oidc_request.h"
#include "redis/redis_store.h"
#include "redis/redis_url.h"
#include "server/http_server.h"
#include "server/listen_address.h"
#include "server/metrics_listener.h"
#include "server/metrics_settings.h"
#include "service/service.h"
#include "token_exchange/client_authentication.h"
#include "token_exchange/client_settings.h"
#include "token_exchange/metered_token_client.h"
#include "token_exchange/token_client.h"

namespace quenlith {

namespace {

constexpr int kListenFailedStatus = 1;

// The service as the service manager knows it; its control reads `environment`.
service::ServiceDescription Description(platform::EnvironmentLookup environment) {
  return {.name = "quenlith-service",
          .display_name = "Quenlith Service",
          .description = "Quenlith Application for Radius",
          .environment = std::move(environment)};
}

// Relative paths (config, the log file) are taken from beside the executable.
void EnterExecutableDirectory() {
  auto path = platform::ExecutablePath();
  if (!path) {
    return;
  }
  const auto slash = path->find_last_of("/\\");
  if (slash == std::string::npos) {
    return;
  }
  const std::string directory = slash == 0 ? path->substr(0, 1) : path->substr(0, slash);
  (void)platform::ChangeDirectory(directory);
}

// The memory store, or with REDIS_URL set the Redis store that several instances share.
// Unusable settings or an unreachable server end the start-up.
std::unique_ptr<records::Store> OpenStore(const config::Config& config,
                                          const config::SettingsSnapshot& settings) {
  auto address = config::ReadOptional(settings, redis::kRedisUrl);
  if (!address) {
    logging::Fatal("{}", address.error().message);
  }
  if (!*address) {
    return records::OpenDB(config.MemoryTimeout, config.MemoryCleanupInterval, config.MaxRecords);
  }
  (*address)->sentinel_password = config::ReadOptional(settings, redis::kRedisSentinelPassword);
  auto store = redis::OpenRedisStore({.address = std::move(**address),
                                      .memory_timeout_seconds = config.MemoryTimeout,
                                      .max_records = config.MaxRecords});
  if (!store) {
    logging::Fatal("{}", store.error().message);
  }
  return std::move(*store);
}

int RunControlAction(const cli::ControlFlags& flags) {
  // The control road reads no settings file: the environment is all it has.
  auto service = service::CreateService(nullptr, Description(platform::ProcessEnvironmentLookup()));
  if (!service) {
    logging::Fatal("Failed to create service: {}", service.error().message);
  }
  const std::string action = flags.stop ? "stop" : flags.uninstall ? "uninstall" : "install";
  if (auto done = (*service)->Control(action); !done) {
    logging::Fatal("{} failed: {}", action, done.error().message);
  }
  platform::WriteOnce(platform::kStdout, "Service " + action + "ed successfully\n");
  return 0;
}

// What METRICS_ADDRESS switches on: the counts, the token client that counts exchanges, and the
// listener that serves them.
struct MeteredService {
  MeteredService(std::string address, records::Store& store, token_exchange::TokenClient& inner)
      : metrics(RoutePaths()), token_client(inner, metrics), listener(std::move(address), metrics) {
    if (store.LocalCount()) {
      metrics.SetRecordsHeld([&store] { return static_cast<std::int64_t>(*store.LocalCount()); });
    }
  }
  metrics::Metrics metrics;
  token_exchange::MeteredTokenClient token_client;
  server::MetricsListener listener;
};

// Null when METRICS_ADDRESS is unset; a listener that cannot start is fatal, as the operator
// asked for it.
std::unique_ptr<MeteredService> StartMetrics(const config::SettingsSnapshot& settings,
                                             records::Store& store,
                                             token_exchange::TokenClient& token_client) {
  auto address = config::ReadOptional(settings, server::kMetricsAddress);
  if (!address) return nullptr;
  auto metered = std::make_unique<MeteredService>(*address, store, token_client);
  if (auto started = metered->listener.Start(); !started) {
    logging::Fatal("Failed to start metrics: {}", started.error().message);
  }
  return metered;
}

// The verifier of who signed in, when OIDC_ISSUER asks for verification; null otherwise.
std::shared_ptr<identity::IdentityVerifier> MakeVerifier(
    std::optional<identity::IdentitySettings> identity_settings,
    token_exchange::TokenClient& token_client) {
  if (!identity_settings) return nullptr;
  // The provider's documents are fetched past the metered client: they are not code exchanges.
  return std::make_shared<identity::IdentityVerifier>(
      std::move(*identity_settings), endpoints::ProviderFetch(token_client),
      identity::TokenChecks{.parse_keys = identity::ParseKeySet, .verify = identity::VerifyIdToken},
      SystemClock());
}

// How a sign-in is judged: by the identity it proves when OIDC_ISSUER asks for verification,
// else by the token endpoint's acceptance alone.
std::shared_ptr<endpoints::SignInJudge> ChooseJudge(
    const std::shared_ptr<identity::IdentityVerifier>& verifier) {
  if (!verifier) return std::make_shared<endpoints::TokenEndpointJudge>();
  return std::make_shared<endpoints::IdentityJudge>(verifier);
}

// What start-up chose for the logins, from the optional settings.
struct ChosenFeatures {
  std::optional<identity::IdentitySettings> identity_settings;
  std::shared_ptr<const token_exchange::ClientAuthentication> client_authentication;
};

// Serves until stopped; returns the exit status.
int Serve(const config::Config& config, const config::SettingsSnapshot& settings,
          const std::string& listen_host, const gates::Gates& gates, ChosenFeatures chosen,
          logging::LogTee& tee) {
  // A source that fails here fails the first login too, which reports it where it matters.
  (void)crypto::PrepareCrypto();
  const auto store = OpenStore(config, settings);
  // Declared before the client: exchanges still in flight when the client goes are counted.
  std::unique_ptr<MeteredService> metered;
  const auto token_client = token_exchange::MakeTokenClient(settings.Lookup());
  metered = StartMetrics(settings, *store, *token_client);
  token_exchange::TokenClient& exchanges = metered ? metered->token_client : *token_client;
  metrics::Observer& counts = metered ? metered->metrics : metrics::NoObserver();
  const auto verifier = MakeVerifier(std::move(chosen.identity_settings), *token_client);
  LoginFeatures features{
      .judge = ChooseJudge(verifier),
      .client_authentication = std::move(chosen.client_authentication),
      .observer = &counts,
  };
  // Device sign-ins need the provider's discovery, so only with verification. Before the server,
  // whose routes use it; it stops asking before the token client goes.
  std::unique_ptr<endpoints::DeviceFlow> device_flow;
  if (verifier) {
    // Its polls go past the metered client too: they are not code exchanges.
    device_flow = std::make_unique<endpoints::DeviceFlow>(endpoints::DeviceFlowParts{
        .store = *store,
        .token_client = *token_client,
        .client_authentication = features.client_authentication,
        .judge = features.judge,
        .provider = verifier,
        .observer = &counts,
    });
    features.flows.emplace(
        records::kDeviceFlow,
        [flow = device_flow.get()](http::RequestContext& context) { flow->Start(context); });
  }
  server::HttpServer server(server::JoinListenAddress(listen_host, ":" + config.Port),
                            BuildRouter(config, *store, exchanges, gates, features), &tee, counts);
  program service_program(&server);
  auto service = service::CreateService(&service_program, Description(settings.Lookup()));
  if (!service) {
    logging::Fatal("Failed to create service: {}", service.error().message);
  }
  if (auto ran = (*service)->Run(); !ran) {
    // A listen failure has its one line already; the process ends as failed, in order.
    if (service_program.listen_failed()) return kListenFailedStatus;
    logging::Fatal("Service run error: {}", ran.error().message);
  }
  return 0;
}

int RunService() {
  platform::WriteOnce(platform::kStdout, "Starting....\n");
  // The one reading of the settings file and the environment; every setting below comes from it.
  const config::LoadedConfig loaded = config::LoadConfig();
  const config::Config& config = loaded.config;
  const config::SettingsSnapshot& settings = loaded.settings;
  // Before the settings line, which shows the gates' entries as given: only sound ones get there.
  auto gates = gates::ReadGates(settings);
  if (!gates) {
    logging::Fatal("{}", gates.error().message);
  }
  auto listen_host = config::ReadOptional(settings, server::kListenAddress);
  if (!listen_host) {
    logging::Fatal("{}", listen_host.error().message);
  }
  if (auto in_force = config::OptionalSettingsInForce(FeatureOptionalSettings(), settings)) {
    logging::Print("{}", *in_force);
  }
  auto identity_settings = identity::ReadIdentitySettings(settings);
  if (!identity_settings) {
    logging::Fatal("{}", identity_settings.error().message);
  }
  // Read once, here: a clients file that cannot be used ends the start-up.
  auto client_authentication = token_exchange::ReadClientAuthentication(
      settings, *identity_settings ? (*identity_settings)->issuer : std::string_view());
  if (!client_authentication) {
    logging::Fatal("{}", client_authentication.error().message);
  }

  auto log_file = platform::OpenAppend(config.LogFile);
  if (!log_file) {
    logging::Fatal("Failed to open log file: {}", log_file.error().message);
  }
  int status = 0;
  {
    logging::LogTee tee(platform::kStdout, *log_file);
    logging::SetProcessLoggerOutput(&tee, logging::Layout::kFull);
    status = Serve(config, settings, listen_host->value_or(""), *gates,
                   {.identity_settings = std::move(*identity_settings),
                    .client_authentication = std::move(*client_authentication)},
                   tee);
    logging::SetProcessLoggerOutput(nullptr, logging::Layout::kEarly);
  }  // every queued line is written before the file closes
  platform::CloseFile(*log_file);
  return status;
}

}  // namespace

int RunMain(int argc, char** argv) {
  // Before any thread starts, so that every thread leaves the interrupt to the runner.
  platform::CaptureInterrupts();
  platform::IgnoreBrokenPipe();
  platform::RaiseOpenFileLimit();
  EnterExecutableDirectory();

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string_view program_path = argc > 0 ? argv[0] : "quenlith";
  auto flags = cli::ParseFlags(program_path, args);
  if (!flags) {
    platform::WriteOnce(platform::kStderr, flags.error().standard_error);
    return flags.error().status;
  }
  if (flags->install || flags->uninstall || flags->stop) {
    return RunControlAction(*flags);
  }
  return RunService();
}

}  // namespace quenlith
