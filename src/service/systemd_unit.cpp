#include "service/systemd_unit.h"

#include <string>

namespace quenlith::service {

namespace {

// The program stops gracefully within 5 s of SIGINT; systemd waits a little longer before it
// sends SIGKILL, so that a slow stop still ends with the program's own report.
constexpr int kStopSeconds = 15;
constexpr int kRestartSeconds = 2;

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

std::string SystemdUnitFileName(const ServiceDescription& description) {
  return description.name + ".service";
}

Result<std::string> SystemdUnitText(const ServiceDescription& description,
                                    std::string_view executable_path) {
  if (auto checked = CheckPath(executable_path); !checked) {
    return std::unexpected(checked.error());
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
  unit += "ExecStart=" + QuotedCommand(executable_path) + "\n";
  // config and the log file live beside the executable.
  unit += "WorkingDirectory=" + EscapeSpecifiers(folder) + "\n";
  unit += "KillSignal=SIGINT\n";
  unit += "TimeoutStopSec=" + std::to_string(kStopSeconds) + "\n";
  unit += "Restart=on-failure\n";
  unit += "RestartSec=" + std::to_string(kRestartSeconds) + "\n";
  // The service listens, writes its own folder and calls out over HTTPS; nothing else.
  unit += "NoNewPrivileges=yes\n";
  unit += "ProtectSystem=strict\n";
  unit += "ReadWritePaths=" + QuotedPath(folder) + "\n";
  unit += "PrivateTmp=yes\n";
  unit += "ProtectHome=yes\n";
  unit += "PrivateDevices=yes\n";
  // Binding a port below 1024 is the one privilege it may need.
  unit += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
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
  unit += "\n[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

}  // namespace quenlith::service
