#include "support/systemctl_standin.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "support/temp_dir.h"

namespace quenlith::support {

namespace {

// Appends its arguments to "calls" beside itself and ends with the status the test asked for.
constexpr char kScript[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
    "exit \"${SYSTEMCTL_STANDIN_STATUS:-0}\"\n";

}  // namespace

Result<SystemctlStandIn> SystemctlStandIn::Create(const ServiceDirectory& directory) {
  auto units = directory.MakeDirectory("units");
  if (!units) return std::unexpected(units.error());
  auto standin = directory.MakeDirectory("standin");
  if (!standin) return std::unexpected(standin.error());
  // useradd records its calls beside systemctl's: a test that names a missing account sees it.
  for (const char* tool : {"systemctl", "useradd"}) {
    const std::string script = *standin + "/" + tool;
    if (auto written = WriteWholeFile(script, kScript); !written) {
      return std::unexpected(written.error());
    }
    if (::chmod(script.c_str(), 0755) != 0) {
      return Fail("chmod " + script + ": " + std::strerror(errno));
    }
  }
  return SystemctlStandIn(*units, *standin);
}

std::vector<std::pair<std::string, std::string>> SystemctlStandIn::Environment() const {
  // The stand-in's shell needs the usual tools after it on PATH.
  return {{"QUENLITH_SYSTEMD_UNIT_DIR", unit_folder_},
          {"QUENLITH_SERVICE_ACCOUNT", kAccount},
          {"PATH", standin_folder_ + ":/usr/bin:/bin"}};
}

std::vector<std::string> SystemctlStandIn::Calls() const {
  std::vector<std::string> calls;
  auto text = ReadWholeFile(standin_folder_ + "/calls");
  if (!text) return calls;
  std::size_t start = 0;
  for (std::size_t end = text->find('\n'); end != std::string::npos;
       end = text->find('\n', start)) {
    calls.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return calls;
}

}  // namespace quenlith::support
