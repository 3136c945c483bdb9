#pragma once
// The system's network interfaces: a lister (every interface address with its interface's name,
// adapter name and operational status), a notifier that wakes when interface addresses change,
// and the computer's host name. Real on both systems: getifaddrs and rtnetlink here,
// GetAdaptersAddresses and NotifyUnicastIpAddressChange on Windows.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/base/socket_addr.hpp"

namespace quillmere::platform::network {

// One address of one interface (port 0).
struct InterfaceEntry {
  std::string name;          // the interface's name
  std::string adapter_name;  // the adapter's name (on Windows its GUID in text form)
  base::SocketAddr address;
  bool up = false;  // the interface's operational status is up
};

// Every address of every interface, in the system's order, or the system's failure text.
[[nodiscard]] std::expected<std::vector<InterfaceEntry>, std::string> list_interfaces();

// Every address of every interface, in the lister's order, without any filter; when the list
// cannot be read that is logged at DEBUG and the list is empty.
std::vector<base::SocketAddr> interface_addresses();

// The computer's host name without its domain; empty when it cannot be read or is not UTF-8.
std::string physical_dns_host_name();

// Why a wait for changes ended without a report.
struct WaitFailure {
  bool timed_out = false;  // the time-out passed (would block)
  std::string text;        // the system's failure otherwise
};

// Wakes when interface addresses change. Used from one thread.
class InterfaceNotifier {
 public:
  virtual ~InterfaceNotifier() = default;
  // Waits up to `timeout` for changes: the number of address entries added or removed since the
  // previous wait (0: the wake-up had nothing to report), or why it ended without any.
  [[nodiscard]] virtual std::expected<std::size_t, WaitFailure> wait(
      std::chrono::milliseconds timeout) = 0;
};

// A notifier whose first wait reports changes made from now on, or the system's failure text.
[[nodiscard]] std::expected<std::unique_ptr<InterfaceNotifier>, std::string>
create_interface_notifier();

// Names the calling thread as the system's tools show it (Linux keeps the first 15 bytes).
void set_current_thread_name(std::string_view name);

}  // namespace quillmere::platform::network
