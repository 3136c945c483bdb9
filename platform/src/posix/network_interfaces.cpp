#include "quillmere/platform/network_interfaces.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "quillmere/base/utf8.hpp"

namespace quillmere::platform::network {
namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

class NetlinkNotifier final : public InterfaceNotifier {
 public:
  explicit NetlinkNotifier(int fd) : fd_(fd) {}
  ~NetlinkNotifier() override { ::close(fd_); }
  NetlinkNotifier(const NetlinkNotifier&) = delete;
  NetlinkNotifier& operator=(const NetlinkNotifier&) = delete;

  std::expected<std::size_t, WaitFailure> wait(std::chrono::milliseconds timeout) override {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0) {
      if (errno == EINTR) return 0;
      return std::unexpected(WaitFailure{false, errno_text(errno)});
    }
    if (ready == 0) return std::unexpected(WaitFailure{true, "the wait timed out"});
    // Take every message that has arrived: one wake-up is one batch.
    std::size_t changes = 0;
    alignas(nlmsghdr) std::array<char, 16384> buffer{};
    while (true) {
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        // The kernel dropped notifications for lack of room: addresses changed all the same.
        if (errno == ENOBUFS) {
          ++changes;
          continue;
        }
        if (changes > 0) break;
        return std::unexpected(WaitFailure{false, errno_text(errno)});
      }
      auto left = static_cast<unsigned int>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
           h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) ++changes;
      }
    }
    return changes;
  }

 private:
  int fd_;
};

}  // namespace

std::expected<std::vector<InterfaceEntry>, std::string> list_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(errno_text(errno));
  std::vector<InterfaceEntry> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    InterfaceEntry entry;
    entry.name = it->ifa_name ? it->ifa_name : "";
    entry.adapter_name = entry.name;
    entry.up = (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<std::uint8_t, 4> octets{};
      std::memcpy(octets.data(), &in->sin_addr, 4);
      entry.address = base::SocketAddr::v4(octets, 0);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &in6->sin6_addr, 16);
      entry.address = base::SocketAddr::v6(bytes, 0, 0, in6->sin6_scope_id);
    } else {
      continue;
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

std::string physical_dns_host_name() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  std::string host(name.data());
  if (auto dot = host.find('.'); dot != std::string::npos) host.resize(dot);
  if (!base::utf8::valid(host)) return {};
  return host;
}

std::expected<std::unique_ptr<InterfaceNotifier>, std::string> create_interface_notifier() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(errno_text(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(errno_text(code));
  }
  return std::make_unique<NetlinkNotifier>(fd);
}

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace quillmere::platform::network
