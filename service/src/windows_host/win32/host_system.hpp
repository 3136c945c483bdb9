#pragma once
// The Win32 implementations of the host's system interfaces, chosen by system_parts.

#include <memory>

#include "quillmere/service/session_helper.hpp"
#include "quillmere/service/windows_host.hpp"

namespace quillmere::service::windows_host {

std::shared_ptr<ServiceManager> win32_service_manager();
std::shared_ptr<HostSystem> win32_host_system();
std::shared_ptr<SessionSystem> win32_sessions();

}  // namespace quillmere::service::windows_host
