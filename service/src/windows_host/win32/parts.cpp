#include "quillmere/service/simulated_host.hpp"
#include "windows_host/win32/host_system.hpp"

namespace quillmere::service::windows_host {

HostParts system_parts(session::SessionLink link, NodeThreadBody node) {
  return HostParts{
      win32_service_manager(), win32_host_system(), win32_sessions(), real_helper_processes(),
      std::move(link),         std::move(node),     nullptr};
}

}  // namespace quillmere::service::windows_host
