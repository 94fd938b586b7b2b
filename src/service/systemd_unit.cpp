#include "service/systemd_unit.h"

#include <string>

namespace quenlith::service {

namespace {

// The program stops gracefully within 5 s of SIGINT; systemd waits a little longer before it
// sends SIGKILL, so that a slow stop still ends with the program's own report.
constexpr int kStopSeconds = 15;
constexpr int kRestartSeconds = 2;
// Plenty for connections; set as both limits, so the program has nothing to raise.
constexpr int kOpenFiles = 65536;
constexpr std::size_t kMaxAccountName = 32;

// Unit files expand "%" specifiers everywhere; "%%" is a literal percent sign.
std::string EscapeSpecifiers(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

// A path as one word of a list, in double quotes.
std::string QuotedPath(std::string_view path) { return "\"" + EscapeSpecifiers(path) + "\""; }

// The command of ExecStart, where "$" would also expand a variable.
std::string QuotedCommand(std::string_view path) {
  std::string escaped;
  for (const char c : path) {
    if (c == '$') escaped += '$';
    escaped += c;
  }
  return QuotedPath(escaped);
}

Result<void> CheckPath(std::string_view path) {
  if (!path.starts_with('/')) {
    return Fail("the executable path is not absolute: " + std::string(path));
  }
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
      return Fail("the executable path holds a character a systemd unit cannot carry");
    }
  }
  // The unit parser trims the blanks around a value.
  if (path.ends_with(' ')) {
    return Fail("the executable path ends with a blank, which a systemd unit cannot carry");
  }
  return {};
}

}  // namespace

bool IsAccountName(std::string_view name) {
  if (name.empty() || name.size() > kMaxAccountName) return false;
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!lower(name.front()) && name.front() != '_') return false;
  for (const char c : name) {
    if (!lower(c) && !digit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string SystemdUnitFileName(const ServiceDescription& description) {
  return description.name + ".service";
}

Result<std::string> SystemdUnitText(const ServiceDescription& description,
                                    std::string_view executable_path, std::string_view account) {
  if (auto checked = CheckPath(executable_path); !checked) {
    return std::unexpected(checked.error());
  }
  if (!IsAccountName(account)) {
    return Fail("the service account name is not one useradd takes: " + std::string(account));
  }
  const std::size_t slash = executable_path.rfind('/');
  const std::string_view folder =
      slash == 0 ? executable_path.substr(0, 1) : executable_path.substr(0, slash);
  const std::string display =
      description.display_name.empty() ? description.name : description.display_name;

  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=" + EscapeSpecifiers(display) + "\n";
  unit += "After=network-online.target\n";
  unit += "Wants=network-online.target\n";
  unit += "\n[Service]\n";
  unit += "Type=simple\n";
  // An account of its own, not root: what the service may write is what that account may.
  unit += "User=" + std::string(account) + "\n";
  unit += "ExecStart=" + QuotedCommand(executable_path) + "\n";
  // config and the log file live beside the executable.
  unit += "WorkingDirectory=" + EscapeSpecifiers(folder) + "\n";
  unit += "KillSignal=SIGINT\n";
  unit += "TimeoutStopSec=" + std::to_string(kStopSeconds) + "\n";
  unit += "Restart=on-failure\n";
  unit += "RestartSec=" + std::to_string(kRestartSeconds) + "\n";
  // Nothing it creates is for others to read; its group (administrators) may read the log.
  unit += "UMask=0027\n";
  unit += "LimitNOFILE=" + std::to_string(kOpenFiles) + "\n";
  // The service listens, writes its own folder and calls out over HTTPS; nothing else.
  unit += "NoNewPrivileges=yes\n";
  unit += "ProtectSystem=strict\n";
  unit += "ReadWritePaths=" + QuotedPath(folder) + "\n";
  // Whoever owns the folder, the service cannot change or replace its own program.
  unit += "ReadOnlyPaths=" + QuotedPath(executable_path) + "\n";
  unit += "PrivateTmp=yes\n";
  unit += "ProtectHome=yes\n";
  unit += "PrivateDevices=yes\n";
  unit += "PrivateMounts=yes\n";
  unit += "ProtectProc=invisible\n";
  unit += "ProcSubset=pid\n";
  unit += "RemoveIPC=yes\n";
  // Binding a port below 1024 is the one privilege it may need.
  unit += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
  unit += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  unit += "ProtectKernelTunables=yes\n";
  unit += "ProtectKernelModules=yes\n";
  unit += "ProtectKernelLogs=yes\n";
  unit += "ProtectControlGroups=yes\n";
  unit += "ProtectClock=yes\n";
  unit += "ProtectHostname=yes\n";
  unit += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n";
  unit += "RestrictNamespaces=yes\n";
  unit += "RestrictRealtime=yes\n";
  unit += "RestrictSUIDSGID=yes\n";
  unit += "LockPersonality=yes\n";
  unit += "MemoryDenyWriteExecute=yes\n";
  unit += "SystemCallArchitectures=native\n";
  unit += "SystemCallFilter=@system-service\n";
  unit += "SystemCallFilter=~@privileged @resources\n";
  // A refused call fails rather than killing the service.
  unit += "SystemCallErrorNumber=EPERM\n";
  unit += "\n[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

}  // namespace quenlith::service
