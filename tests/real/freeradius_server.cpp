#include "real/freeradius_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <system_error>
#include <thread>

#include "text/ascii.h"

namespace quenlith::real {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view kFreeRadius = "/usr/sbin/freeradius";
constexpr std::string_view kRadclient = "/usr/bin/radclient";
constexpr std::string_view kDistributionConfig = "/etc/freeradius/3.0";
constexpr std::string_view kDictionaries = "/usr/share/freeradius";
// The distribution's client entry for 127.0.0.1 ("client localhost") and its secret.
constexpr std::string_view kClientSecret = "testing123";
constexpr std::string_view kReadyLine = "Ready to process requests";
constexpr std::string_view kPortTaken = "Address already in use";
// radclient's own wait for an answer, in seconds, well inside kRadiusBound.
constexpr std::string_view kRadclientTimeout = "10";
constexpr std::string_view kUnsignedWait = "2";
// Pace of looking at FreeRADIUS's output while it starts; only bounds how soon it is noticed.
constexpr milliseconds kStartPollInterval{20};
// FreeRADIUS binds its UDP port without address reuse, so no reservation can hold the port
// for it: a port that was free a moment ago is tried, and another when a parallel test took it.
constexpr int kPortAttempts = 5;
constexpr int kHexBase = 16;
constexpr unsigned kNibbleBits = 4;
constexpr unsigned kLowNibble = 0x0F;

// Replaces every match of `pattern` in the file at `path` by `replacement`; fails when nothing
// matches, so a changed distribution file is noticed rather than silently left as it was.
Result<void> EditFile(const fs::path& path, const std::string& pattern,
                      const std::string& replacement) {
  auto content = support::ReadWholeFile(path);
  if (!content) {
    return std::unexpected(content.error());
  }
  const std::regex expression(pattern, std::regex::multiline);
  if (!std::regex_search(*content, expression)) {
    return Fail("no match for " + pattern + " in " + path.string());
  }
  return support::WriteWholeFile(path, std::regex_replace(*content, expression, replacement));
}

// A UDP port on 127.0.0.1 that nobody used a moment ago.
Result<uint16_t> FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Fail("socket: " + std::generic_category().message(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  const int error = errno;
  ::close(fd);
  if (!bound) {
    return Fail("bind a UDP port: " + std::generic_category().message(error));
  }
  return ntohs(address.sin_port);
}

std::string Hex(std::string_view bytes) {
  std::string hex = "0x";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += text::kLowerHexDigits[byte >> kNibbleBits];
    hex += text::kLowerHexDigits[byte & kLowNibble];
  }
  return hex;
}

Result<std::string> Unhex(std::string_view text) {
  if (!text.starts_with("0x") || text.size() % 2 != 0) {
    return Fail("not an octets value: " + std::string(text));
  }
  std::string bytes;
  for (size_t i = 2; i < text.size(); i += 2) {
    const int high = text::HexValue(text[i]);
    const int low = text::HexValue(text[i + 1]);
    if (high < 0 || low < 0) {
      return Fail("not an octets value: " + std::string(text));
    }
    bytes += static_cast<char>(high * kHexBase + low);
  }
  return bytes;
}

// A string value as radclient prints it: in double quotes, with \" and \\ escaped.
std::string Unquote(std::string_view text) {
  if (text.size() < 2 || !text.starts_with('"') || !text.ends_with('"')) {
    return std::string(text);
  }
  std::string value;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size()) {
      ++i;
    }
    value += text[i];
  }
  return value;
}

// radclient -x prints the packet received as "Received <type> Id ..." followed by one line per
// attribute, each starting with a tab.
Result<RadiusAnswer> ParseRadclient(const std::string& transcript) {
  static const std::regex kReceived(R"(^Received (Access-[A-Za-z]+) Id )");
  static const std::regex kAttribute(R"(^\t([A-Za-z0-9-]+) = (.*)$)");
  RadiusAnswer answer;
  answer.transcript = transcript;
  bool in_answer = false;
  size_t start = 0;
  for (size_t end = transcript.find('\n'); end != std::string::npos;
       start = end + 1, end = transcript.find('\n', start)) {
    const std::string line = transcript.substr(start, end - start);
    std::smatch match;
    if (std::regex_search(line, match, kReceived)) {
      answer.packet_type = match[1];
      in_answer = true;
    } else if (in_answer && std::regex_match(line, match, kAttribute)) {
      if (match[1] == "Reply-Message") {
        answer.reply_message = Unquote(match[2].str());
      } else if (match[1] == "Class") {
        auto bytes = Unhex(match[2].str());
        if (!bytes) {
          return std::unexpected(bytes.error());
        }
        answer.classes.push_back(std::move(*bytes));
      } else if (match[1] == "State") {
        auto state = Unhex(match[2].str());
        if (!state) {
          return std::unexpected(state.error());
        }
        answer.state = std::move(*state);
      }
    } else {
      in_answer = false;
    }
  }
  if (answer.packet_type.empty()) {
    return Fail("radclient received no answer:\n" + transcript);
  }
  return answer;
}

// The distribution's configuration with the example's files placed and enabled as the guide
// says, and only the four settings edited.
Result<void> PlaceExample(const fs::path& raddb, const fs::path& example,
                          const ExampleSettings& settings) {
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(example, error)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") {
      continue;
    }
    const fs::path target = raddb / fs::relative(entry.path(), example);
    fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, error);
    if (error) {
      return Fail("copy " + entry.path().string() + ": " + error.message());
    }
  }
  if (error) {
    return Fail("read " + example.string() + ": " + error.message());
  }
  for (const std::string_view kind : {"mods", "sites"}) {
    const fs::path link = raddb / (std::string(kind) + "-enabled") / "quenlith";
    fs::create_symlink(fs::path("..") / (std::string(kind) + "-available") / "quenlith", link,
                       error);
    if (error) {
      return Fail("link " + link.string() + ": " + error.message());
    }
  }
  std::vector<std::pair<std::string_view, std::string>> values = {
      {"service_url", settings.service_url},
      {"provider_url", settings.provider_url},
      {"client_id", settings.client_id},
      {"public_url", settings.public_url},
  };
  if (settings.accept_unverified_sign_ins) {
    values.emplace_back("accept_unverified_sign_ins", *settings.accept_unverified_sign_ins);
  }
  if (settings.flow) values.emplace_back("flow", *settings.flow);
  for (const auto& [name, value] : values) {
    if (auto edited =
            EditFile(raddb / "mods-available" / "quenlith",
                     "^(\\t" + std::string(name) + " = )\"[^\"\\n]*\"", "$1\"" + value + "\"");
        !edited) {
      return edited;
    }
  }
  return {};
}

// The distribution's own parts, made to run unprivileged in the temporary folder and to listen
// only on `port` of 127.0.0.1.
Result<void> AdaptDistribution(const fs::path& root, const fs::path& raddb) {
  const std::pair<std::string, std::string> radiusd_edits[] = {
      {R"(^raddbdir = .*$)", "raddbdir = " + raddb.string()},
      {R"(^logdir = .*$)", "logdir = " + (root / "log").string()},
      {R"(^run_dir = .*$)", "run_dir = " + (root / "run").string()},
      // Run as whoever starts the test: the service account could not read the copy.
      {R"(^(\s*)(user|group) = .*$)", "$1# $2"},
      // No proxy socket on all interfaces.
      {R"(^(\s*)proxy_requests\s*=\s*yes)", "$1proxy_requests = no"},
  };
  for (const auto& [pattern, replacement] : radiusd_edits) {
    if (auto edited = EditFile(raddb / "radiusd.conf", pattern, replacement); !edited) {
      return edited;
    }
  }
  std::error_code error;
  fs::remove(raddb / "sites-enabled" / "default", error);
  if (error) {
    return Fail("remove the default site: " + error.message());
  }
  // The inner tunnel stays (the EAP module names it), without its loopback listener.
  if (auto edited =
          EditFile(raddb / "sites-available" / "inner-tunnel", R"(^listen \{[^{}]*\}$)", "");
      !edited) {
    return edited;
  }
  // As the guide has it for a NAS: the client entry names the example's virtual server.
  if (auto edited = EditFile(raddb / "clients.conf", R"(^client localhost \{$)",
                             "client localhost {\n\tvirtual_server = quenlith");
      !edited) {
    return edited;
  }
  // As the example's client entry has it: no Access-Request without a Message-Authenticator.
  if (auto edited = EditFile(raddb / "clients.conf", R"(^\trequire_message_authenticator = no$)",
                             "\trequire_message_authenticator = yes");
      !edited) {
    return edited;
  }
  for (const char* directory : {"log", "run"}) {
    fs::create_directory(root / directory, error);
    if (error) {
      return Fail(std::string("create ") + directory + ": " + error.message());
    }
  }
  return {};
}

Result<void> WriteListener(const fs::path& raddb, uint16_t port) {
  return support::WriteWholeFile(
      raddb / "sites-enabled" / "loopback-listener",
      "listen {\n\ttype = auth\n\tipaddr = 127.0.0.1\n\tport = " + std::to_string(port) + "\n}\n");
}

// Starts FreeRADIUS and waits until it is ready or has ended.
Result<support::ChildProcess> Launch(const fs::path& root, const fs::path& raddb, int attempt) {
  const std::string prefix = (root / ("freeradius-" + std::to_string(attempt))).string();
  auto child = support::ChildProcess::Spawn({
      .executable = std::string(kFreeRadius),
      .argv = {"freeradius", "-X", "-d", raddb.string()},
      .environment = support::MinimalEnvironment(),
      .working_directory = root.string(),
      .stdout_path = prefix + ".out",
      .stderr_path = prefix + ".err",
  });
  if (!child) {
    return std::unexpected(child.error());
  }
  const auto deadline = steady_clock::now() + kRadiusBound;
  while (child->Stdout().find(kReadyLine) == std::string::npos) {
    if (!child->IsRunning()) {
      return Fail("FreeRADIUS ended (" + child->exit_status()->Describe() + "):\n" +
                  child->Stdout() + child->Stderr());
    }
    if (steady_clock::now() > deadline) {
      child->Kill();
      return Fail("FreeRADIUS not ready in time:\n" + child->Stdout() + child->Stderr());
    }
    std::this_thread::sleep_for(kStartPollInterval);
  }
  return child;
}

}  // namespace

Result<std::unique_ptr<FreeRadius>> FreeRadius::Start(const std::string& example_directory,
                                                      const ExampleSettings& settings) {
  auto root = support::TempDir::Create("quenlith-freeradius-");
  if (!root) {
    return std::unexpected(root.error());
  }
  const fs::path raddb = fs::path(root->path()) / "raddb";
  std::error_code error;
  fs::copy(kDistributionConfig, raddb,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (error) {
    return Fail("copy " + std::string(kDistributionConfig) + " (readable by root and group " +
                "freerad only): " + error.message());
  }
  if (auto placed = PlaceExample(raddb, example_directory, settings); !placed) {
    return std::unexpected(placed.error());
  }
  if (auto adapted = AdaptDistribution(root->path(), raddb); !adapted) {
    return std::unexpected(adapted.error());
  }
  std::string failures;
  for (int attempt = 1; attempt <= kPortAttempts; ++attempt) {
    auto port = FreeUdpPort();
    if (!port) {
      return std::unexpected(port.error());
    }
    if (auto written = WriteListener(raddb, *port); !written) {
      return std::unexpected(written.error());
    }
    auto child = Launch(root->path(), raddb, attempt);
    if (child) {
      return std::unique_ptr<FreeRadius>(
          new FreeRadius(std::move(*root), std::move(*child), *port));
    }
    if (child.error().message.find(kPortTaken) == std::string::npos) {
      return std::unexpected(child.error());
    }
    failures += child.error().message;
  }
  return Fail("no free port for FreeRADIUS:\n" + failures);
}

FreeRadius::~FreeRadius() {
  if (process_.IsRunning() && process_.SendSignal(SIGTERM)) {
    [[maybe_unused]] auto ended = process_.WaitForExit(kRadiusBound);
  }
}

Result<RadiusAnswer> FreeRadius::Send(const AccessRequest& request) {
  const std::string name = "request-" + std::to_string(++requests_);
  std::string attributes = "User-Name = \"" + request.user_name + "\"\n";
  if (request.state) {
    attributes += "State = " + Hex(*request.state) + "\n";
  }
  for (const std::string& line : request.attributes) {
    attributes += line + "\n";
  }
  const bool signed_request = request.message_authenticator == MessageAuthenticator::kIncluded;
  const bool named = std::ranges::any_of(request.attributes, [](const std::string& line) {
    return line.starts_with("Message-Authenticator");
  });
  if (signed_request && !named) {
    attributes += "Message-Authenticator = 0x00\n";
  }
  if (auto written = support::WriteWholeFile(root_.PathOf(name + ".txt"), attributes); !written) {
    return std::unexpected(written.error());
  }
  auto radclient = support::ChildProcess::Spawn({
      .executable = std::string(kRadclient),
      // No answer is expected to a request without Message-Authenticator: radclient's wait
      // for one is then only as long as the drop takes to show in FreeRADIUS's output.
      .argv = {"radclient", "-x", "-r", "1", "-t",
               std::string(signed_request ? kRadclientTimeout : kUnsignedWait), "-D",
               std::string(kDictionaries), "-d", root_.PathOf("raddb"), "-f",
               root_.PathOf(name + ".txt"), "127.0.0.1:" + std::to_string(port_), "auth",
               std::string(kClientSecret)},
      .environment = support::MinimalEnvironment(),
      .working_directory = root_.path(),
      .stdout_path = root_.PathOf(name + ".out"),
      .stderr_path = root_.PathOf(name + ".err"),
  });
  if (!radclient) {
    return std::unexpected(radclient.error());
  }
  if (auto ended = radclient->WaitForExit(kRadiusBound); !ended) {
    return std::unexpected(ended.error());
  }
  return ParseRadclient(radclient->Stdout() + radclient->Stderr());
}

std::vector<std::string> FreeRadius::RejectLog() const {
  std::vector<std::string> lines;
  auto content = support::ReadWholeFile(root_.PathOf("log/quenlith.log"));
  if (!content) {
    return lines;
  }
  size_t start = 0;
  for (size_t end = content->find('\n'); end != std::string::npos;
       start = end + 1, end = content->find('\n', start)) {
    lines.push_back(content->substr(start, end - start));
  }
  return lines;
}

}  // namespace quenlith::real
