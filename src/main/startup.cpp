#include "main/startup.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/flags.h"
#include "config/config.h"
#include "config/optional_settings.h"
#include "data/record_store.h"
#include "endpoints/endpoints.h"
#include "identity/identity_check.h"
#include "identity/settings.h"
#include "logging/log_tee.h"
#include "logging/process_logger.h"
#include "main/program.h"
#include "main/routes.h"
#include "platform/environment_lookup.h"
#include "platform/interrupt.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/service.h"
#include "server/http_server.h"
#include "token_exchange/token_client.h"

namespace quenlith {

namespace {

platform::ServiceDescription Description() {
  return {.name = "quenlith-service",
          .display_name = "Quenlith Service",
          .description = "Quenlith Application for Radius"};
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

int RunControlAction(const cli::ControlFlags& flags) {
  auto service = platform::CreateService(nullptr, Description());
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

int RunService() {
  platform::WriteOnce(platform::kStdout, "Starting....\n");
  const config::Config config = config::LoadConfig();
  const platform::EnvironmentLookup environment = platform::ProcessEnvironmentLookup();
  if (auto in_force = config::OptionalSettingsInForce(config::OptionalSettings(), environment)) {
    logging::Print("{}", *in_force);
  }
  auto identity_settings = identity::ReadIdentitySettings(environment);
  if (!identity_settings) {
    logging::Fatal("{}", identity_settings.error().message);
  }

  auto log_file = platform::OpenAppend(config.LogFile);
  if (!log_file) {
    logging::Fatal("Failed to open log file: {}", log_file.error().message);
  }
  logging::LogTee tee(*log_file);
  logging::SetProcessLoggerOutput(&tee, logging::Layout::kFull);

  const auto store =
      data::OpenDB(config.MemoryTimeout, config.MemoryCleanupInterval, config.MaxRecords);
  const auto token_client = token_exchange::MakeTokenClient();
  endpoints::Verifier identity_verifier;
  if (*identity_settings) {
    identity_verifier = std::make_shared<identity::IdentityVerifier>(
        std::move(**identity_settings), endpoints::ProviderFetch(*token_client),
        identity::TokenChecks{.parse_keys = identity::ParseKeySet,
                              .verify = identity::VerifyIdToken},
        identity::SystemClocks());
  }
  server::HttpServer server(":" + config.Port,
                            BuildRouter(config, *store, *token_client, identity_verifier), &tee);
  program service_program(&server);
  auto service = platform::CreateService(&service_program, Description());
  if (!service) {
    logging::Fatal("Failed to create service: {}", service.error().message);
  }
  if (auto ran = (*service)->Run(); !ran) {
    logging::Fatal("Service run error: {}", ran.error().message);
  }
  logging::SetProcessLoggerOutput(nullptr, logging::Layout::kEarly);
  platform::CloseFile(*log_file);
  return 0;
}

}  // namespace

int RunMain(int argc, char** argv) {
  // Before any thread starts, so that every thread leaves the interrupt to the runner.
  platform::CaptureInterrupts();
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
