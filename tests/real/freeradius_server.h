#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quenlith::real {

/// Safety bound for FreeRADIUS to start or stop, and for radclient to get an answer; only a
/// broken set-up comes near it.
inline constexpr std::chrono::milliseconds kRadiusBound{30000};

/// The four settings of the example module, which an administrator edits, and its safety
/// switch, which stays as the example has it unless a value is given.
struct ExampleSettings {
  std::string service_url;
  std::string provider_url;
  std::string client_id;
  std::string public_url;
  std::optional<std::string> accept_unverified_sign_ins = std::nullopt;
  /// The example's `flow`, when given.
  std::optional<std::string> flow = std::nullopt;
};

/// Whether an Access-Request carries a Message-Authenticator (radclient computes it).
enum class MessageAuthenticator { kIncluded, kOmitted };

/// One Access-Request as radclient sends it.
struct AccessRequest {
  std::string user_name;
  std::optional<std::string> state = std::nullopt;  ///< the State's bytes, when sent
  /// Further attributes, one "Name = value" line each, as radclient reads them.
  std::vector<std::string> attributes = {};
  /// The example's client entry requires one; a request without it gets no answer.
  MessageAuthenticator message_authenticator = MessageAuthenticator::kIncluded;
};

/// The answer radclient received.
struct RadiusAnswer {
  std::string packet_type;  ///< "Access-Accept", "Access-Challenge" or "Access-Reject"
  std::optional<std::string> reply_message;
  std::optional<std::string> state;  ///< the State's bytes
  std::vector<std::string> classes;  ///< the bytes of each Class, in order
  std::string transcript;            ///< radclient's whole output, for failure messages
};

/// Debian's FreeRADIUS in the foreground (-X) with a temporary configuration: a copy of the
/// distribution's /etc/freeradius/3.0 plus the files of examples/freeradius/, enabled as the
/// guide says and with only the four settings edited. The copy answers on one loopback auth
/// port: the default site and the inner tunnel's listener are left out, and the client entry
/// for 127.0.0.1 names the example's virtual server and requires a Message-Authenticator, as the
/// example's client entry does. Stopped by PID when it goes away.
class FreeRadius {
 public:
  /// Builds the configuration from `example_directory` and starts FreeRADIUS; fails with its
  /// output when it does not become ready.
  [[nodiscard]] static Result<std::unique_ptr<FreeRadius>> Start(
      const std::string& example_directory, const ExampleSettings& settings);

  FreeRadius(const FreeRadius&) = delete;
  FreeRadius& operator=(const FreeRadius&) = delete;
  ~FreeRadius();

  /// Sends `request` with radclient and returns the answer; fails when none comes.
  [[nodiscard]] Result<RadiusAnswer> Send(const AccessRequest& request);

  /// The lines the example's reject log holds now (empty when there is no file yet).
  std::vector<std::string> RejectLog() const;

  /// Whether the FreeRADIUS process still runs.
  bool IsRunning() { return process_.IsRunning(); }

  /// FreeRADIUS's debug output so far.
  std::string Output() const { return process_.Stdout() + process_.Stderr(); }

 private:
  FreeRadius(support::TempDir root, support::ChildProcess process, uint16_t port)
      : root_(std::move(root)), process_(std::move(process)), port_(port) {}

  support::TempDir root_;
  support::ChildProcess process_;
  uint16_t port_ = 0;
  int requests_ = 0;
};

}  // namespace quenlith::real
