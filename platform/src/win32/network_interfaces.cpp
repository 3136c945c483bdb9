// First: winsock2.h, ws2tcpip.h and iphlpapi.h in the order they need, before windows.h.
#include "quillmere/base/win32/adapter_addresses.hpp"
// (kept in this order)
#include <windows.h>

#include <atomic>
#include <cstring>

#include "quillmere/base/utf8.hpp"
#include "quillmere/base/win32/system.hpp"
#include "quillmere/platform/network_interfaces.hpp"

namespace quillmere::platform::network {
namespace {

class AddressChangeNotifier final : public InterfaceNotifier {
 public:
  AddressChangeNotifier() : event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~AddressChangeNotifier() override {
    if (handle_ != nullptr) ::CancelMibChangeNotify2(handle_);
    if (event_ != nullptr) ::CloseHandle(event_);
  }
  AddressChangeNotifier(const AddressChangeNotifier&) = delete;
  AddressChangeNotifier& operator=(const AddressChangeNotifier&) = delete;

  DWORD start() {
    if (event_ == nullptr) return ::GetLastError();
    return ::NotifyUnicastIpAddressChange(AF_UNSPEC, &AddressChangeNotifier::changed, this, FALSE,
                                          &handle_);
  }

  std::expected<std::size_t, WaitFailure> wait(std::chrono::milliseconds timeout) override {
    const DWORD rc = ::WaitForSingleObject(event_, static_cast<DWORD>(timeout.count()));
    if (rc == WAIT_TIMEOUT) return std::unexpected(WaitFailure{true, "the wait timed out"});
    if (rc != WAIT_OBJECT_0)
      return std::unexpected(WaitFailure{false, base::win32::error_text(::GetLastError())});
    return changes_.exchange(0);
  }

 private:
  static void WINAPI changed(void* context, MIB_UNICASTIPADDRESS_ROW*, MIB_NOTIFICATION_TYPE type) {
    auto* self = static_cast<AddressChangeNotifier*>(context);
    if (type == MibAddInstance || type == MibDeleteInstance) self->changes_.fetch_add(1);
    ::SetEvent(self->event_);
  }

  HANDLE event_;
  HANDLE handle_ = nullptr;
  std::atomic<std::size_t> changes_{0};
};

}  // namespace

std::expected<std::vector<InterfaceEntry>, std::string> list_interfaces() {
  const auto adapters = base::win32::AdapterAddresses::query(AF_UNSPEC);
  if (!adapters) return std::unexpected(base::win32::error_text(adapters.error()));
  std::vector<InterfaceEntry> out;
  for (auto* adapter = adapters->first(); adapter != nullptr; adapter = adapter->Next) {
    const std::string name = adapter->FriendlyName ? base::win32::utf8(adapter->FriendlyName) : "";
    const std::string adapter_name = adapter->AdapterName ? adapter->AdapterName : "";
    const bool up = adapter->OperStatus == IfOperStatusUp;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* sa = unicast->Address.lpSockaddr;
      if (sa == nullptr) continue;
      InterfaceEntry entry{name, adapter_name, base::SocketAddr{}, up};
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        std::array<std::uint8_t, 4> octets{};
        std::memcpy(octets.data(), &in->sin_addr, 4);
        entry.address = base::SocketAddr::v4(octets, 0);
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &in6->sin6_addr, 16);
        entry.address = base::SocketAddr::v6(bytes, 0, 0, in6->sin6_scope_id);
      } else {
        continue;
      }
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::string physical_dns_host_name() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
  name.resize(size);
  std::string text = base::win32::utf8(name);
  // An unpaired surrogate came out as a replacement character: the name is not valid Unicode.
  if (!base::utf8::valid(text) || text.find("\xEF\xBF\xBD") != std::string::npos) return {};
  return text;
}

std::expected<std::unique_ptr<InterfaceNotifier>, std::string> create_interface_notifier() {
  auto notifier = std::make_unique<AddressChangeNotifier>();
  if (const DWORD rc = notifier->start(); rc != NO_ERROR)
    return std::unexpected(base::win32::error_text(rc));
  return notifier;
}

void set_current_thread_name(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607 on; older systems keep the thread unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (set == nullptr) return;
  const std::wstring wide = base::win32::wide(name);
  set(::GetCurrentThread(), wide.c_str());
}

}  // namespace quillmere::platform::network
