#include <cstdio>

#include "quillmere/service/simulated_host.hpp"

namespace quillmere::service::windows_host {

HostParts system_parts(session::SessionLink link, NodeThreadBody node) {
  // The service runs in the foreground: a stop signal is its STOP control, and each status report
  // is a line on standard output.
  SimulatedServiceManager::Options manager;
  manager.stop_on_signals = true;
  manager.status_line = [](const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  };
  SimulatedHostSystem::Options host;
  if (auto folder = service_data_dir()) host.event_scope = folder->string();
  auto system = std::make_shared<SimulatedHostSystem>(host);
  return HostParts{std::make_shared<SimulatedServiceManager>(std::move(manager)),
                   std::move(system),
                   std::make_shared<SimulatedSessions>(host.windows),
                   real_helper_processes(),
                   std::move(link),
                   std::move(node),
                   nullptr};
}

}  // namespace quillmere::service::windows_host
