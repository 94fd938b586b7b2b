/*
 * Checks the text of a systemd unit generated from a service description, an executable path and
 * an optional account. SystemdUnitText either returns the whole unit or fails when a path or
 * account cannot be written into it. Most checks look for single lines inside the text, so the
 * order of lines within a section is left open.
 */
#include "service/systemd_unit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace quenlith::service {
namespace {

using ::testing::HasSubstr;

// The unit's Description line takes display_name, not description.
const ServiceDescription kDescription{.name = "quenlith-service",
                                      .display_name = "Quenlith Service",
                                      .description = "Quenlith Application for Radius"};

TEST(SystemdUnitTest, NamesTheUnitAfterTheService) {
  EXPECT_EQ(SystemdUnitFileName(kDescription), "quenlith-service.service");
}

TEST(SystemdUnitTest, RunsTheExecutableFromItsFolderAndStopsItWithSigint) {
  auto unit = SystemdUnitText(kDescription, "/opt/quenlith/quenlith");
  ASSERT_TRUE(unit) << unit.error().message;
  // The line feeds at both ends make each entry match a whole line and not a part of a longer one.
  // User=quenlith is the default, as no account is passed here.
  for (const char* line :
       {"[Unit]\nDescription=Quenlith Service\n", "\nExecStart=\"/opt/quenlith/quenlith\"\n",
        "\nWorkingDirectory=/opt/quenlith\n", "\nKillSignal=SIGINT\n", "\nTimeoutStopSec=15\n",
        "\nRestart=on-failure\n", "\nNoNewPrivileges=yes\n", "\nProtectSystem=strict\n",
        "\nReadWritePaths=\"/opt/quenlith\"\n", "\nPrivateTmp=yes\n", "\nProtectHome=yes\n",
        "\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "\nUser=quenlith\n", "\nUMask=0027\n",
        "\nLimitNOFILE=65536\n", "\nReadOnlyPaths=\"/opt/quenlith/quenlith\"\n",
        "\n[Install]\nWantedBy=multi-user.target\n"}) {
    EXPECT_THAT(*unit, HasSubstr(line));
  }
}

TEST(SystemdUnitTest, EscapesSpecifiersVariablesAndBlanks) {
  // A percent sign is doubled in all three settings because systemd expands specifiers there. A
  // dollar sign is doubled in ExecStart alone, the one that expands variables.
  auto unit = SystemdUnitText(kDescription, "/srv/100% sure/$HOME/quenlith");
  ASSERT_TRUE(unit) << unit.error().message;
  EXPECT_THAT(*unit, HasSubstr("\nExecStart=\"/srv/100%% sure/$$HOME/quenlith\"\n"));
  EXPECT_THAT(*unit, HasSubstr("\nWorkingDirectory=/srv/100%% sure/$HOME\n"));
  EXPECT_THAT(*unit, HasSubstr("\nReadWritePaths=\"/srv/100%% sure/$HOME\"\n"));
}

// Cutting the file name off /quenlith leaves nothing, so the folder has to become "/" and not an
// empty setting.
TEST(SystemdUnitTest, AnExecutableAtTheRootWorksInTheRoot) {
  auto unit = SystemdUnitText(kDescription, "/quenlith");
  ASSERT_TRUE(unit) << unit.error().message;
  EXPECT_THAT(*unit, HasSubstr("\nWorkingDirectory=/\n"));
}

TEST(SystemdUnitTest, RefusesPathsAUnitCannotCarry) {
  // Refused are a relative path, a line feed that would begin a directive of its own, a quote, a
  // backslash, a trailing blank and a tab.
  for (const char* path : {"quenlith", "/opt/a\nExecStartPre=/bin/sh", "/opt/a\"b/quenlith",
                           "/opt/a\\b/quenlith", "/opt/quenlith ", "/opt/\tq"}) {
    EXPECT_FALSE(SystemdUnitText(kDescription, path)) << "path: " << path;
  }
}

TEST(SystemdUnitTest, RunsUnderTheAccountItIsGivenAndRefusesNamesUseraddWouldNot) {
  auto unit = SystemdUnitText(kDescription, "/opt/quenlith/quenlith", "daemon");
  ASSERT_TRUE(unit) << unit.error().message;
  EXPECT_THAT(*unit, HasSubstr("\nUser=daemon\n"));
  // The last name has 33 characters, one above useradd's limit of 32.
  for (const char* account : {"", "Quenlith", "1quenlith", "quen lith", "quenlith\nUser=root",
                              "a23456789012345678901234567890123"}) {
    EXPECT_FALSE(SystemdUnitText(kDescription, "/opt/quenlith/quenlith", account))
        << "account: " << account;
  }
}

}  // namespace
}  // namespace quenlith::service
