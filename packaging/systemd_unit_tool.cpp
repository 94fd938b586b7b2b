// Writes the systemd unit for an executable path to standard output, so the package ships
// exactly the unit that -install writes.
#include <iostream>

#include "service/systemd_unit.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quenlith_systemd_unit <absolute executable path>\n";
    return 2;
  }
  const quenlith::service::ServiceDescription description{
      .name = "quenlith-service",
      .display_name = "Quenlith Service",
      .description = "Quenlith Application for Radius"};
  auto unit = quenlith::service::SystemdUnitText(description, argv[1]);
  if (!unit) {
    std::cerr << unit.error().message << "\n";
    return 1;
  }
  std::cout << *unit;
  return 0;
}
