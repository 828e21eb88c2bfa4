/*
 * Refuses the three service options with a message and status 1; any other command line yields
 * nullopt, so the caller can tell it was not handled.
 */
#include <iostream>
#include <string_view>

#include "platform/service.h"

namespace platform {

std::optional<int> service_command(int argc, char** argv, MonitorMain) {
  // Without this check, argv[1] could be null, which a string_view cannot be built from.
  if (argc < 2) return std::nullopt;
  std::string_view option = argv[1];
  if (option != "--install-service" && option != "--remove-service" &&
      option != "--run-service")
    return std::nullopt;
  std::cerr << "sentrel: " << option
            << " is for Windows; here the system's service manager runs the monitor (the "
               "package's systemd unit)"
            << std::endl;
  return 1;
}

}  // namespace platform
