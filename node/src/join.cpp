#include "quillmere/node/join.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "quillmere/base/async/blocking.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/platform/notices.hpp"

namespace quillmere::node {

namespace {

bool host_name_ok(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) return false;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

}  // namespace

mesh::JoinTarget JoinAddress::target() const {
  if (const auto* ip = std::get_if<base::SocketAddr>(&address)) {
    std::string host = ip->to_string();
    host.resize(host.rfind(':'));
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    return mesh::JoinAddress{std::move(host), ip->port()};
  }
  return std::get<mesh::JoinAddress>(address);
}

std::expected<JoinAddress, std::string> parse_join_address(std::string_view typed) {
  auto refused = std::unexpected(std::string(invalid_join_address));
  const std::string_view text = base::utf8::trim_white_space(typed);
  const std::string port_suffix = ":" + std::to_string(default_join_port);

  // A socket address, or a bracketed or bare IP address with the default port.
  std::optional<base::SocketAddr> ip = base::SocketAddr::parse(text);
  if (!ip) ip = base::SocketAddr::parse(std::string(text) + port_suffix);
  if (!ip) ip = base::SocketAddr::parse("[" + std::string(text) + "]" + port_suffix);
  if (ip) {
    if (ip->port() == 0 || ip->is_unspecified()) return refused;
    return JoinAddress{*ip};
  }

  // A host name with an optional port.
  std::uint16_t port = default_join_port;
  std::string_view host = text;
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view digits = text.substr(colon + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return refused;
    const std::size_t nonzero = digits.find_first_not_of('0');
    if (nonzero == std::string_view::npos) return refused;  // port 0
    const std::string_view significant = digits.substr(nonzero);
    unsigned value = 0;
    if (significant.size() > 5) return refused;
    std::from_chars(significant.data(), significant.data() + significant.size(), value);
    if (value > 65535) return refused;
    port = static_cast<std::uint16_t>(value);
    host = text.substr(0, colon);
  }
  if (!host_name_ok(host)) return refused;
  return JoinAddress{mesh::JoinAddress{std::string(host), port}};
}

namespace join {

namespace {
mesh::JoinNotifier desktop_notifier(asio::any_io_executor blocking,
                                    std::shared_ptr<platform::Desktop> desktop) {
  return [blocking = std::move(blocking), desktop = std::move(desktop)](
             mesh::PendingJoin pending) -> asio::awaitable<std::expected<void, std::string>> {
    // The notice carries what the console user decides on; the rest of the request stays here.
    platform::JoinNotice notice{pending.id, pending.token, pending.display_name, pending.code};
    auto job = [desktop, notice = std::move(notice)] { return desktop->notify_join(notice); };
    auto showing = base::async::run_blocking(blocking, std::move(job));
    auto shown = co_await std::move(showing);
    if (!shown) co_return std::unexpected(std::move(shown.error()));
    co_return std::move(*shown);
  };
}
}  // namespace

asio::awaitable<void> show_join_request(asio::any_io_executor blocking,
                                        std::shared_ptr<platform::Desktop> desktop,
                                        mesh::PendingJoin request) {
  auto showing = mesh::join::show_join_request(
      std::move(request), desktop_notifier(std::move(blocking), std::move(desktop)));
  co_await std::move(showing);
}

void place_own_screens(mesh::Replica& replica, std::string_view own_node_id) {
  if (auto placed = replica.place_own_screens(own_node_id); !placed)
    base::log::warn(target, "could not place this Node on the Layout canvas",
                    {base::log::field("error", placed.error().text())});
}

base::async::Task spawn_placement_task(const asio::any_io_executor& executor, NodeContext context,
                                       std::shared_ptr<platform::Displays> displays,
                                       base::async::WatchReceiver<std::uint64_t> caught_up) {
  return base::async::spawn(
      executor, std::string(target),
      [context = std::move(context), reader = std::move(displays),
       caught_up = std::move(caught_up)]() mutable -> asio::awaitable<void> {
        displays::DisplayListState list;
        if (reader) {
          auto read = reader->read(context.node_id);
          if (read)
            list.screens = std::move(*read);
          else
            base::log::warn(target, "could not read this Node's displays",
                            {base::log::field("error", read.error())});
        }
        // Recording waits for the first member this Node caught up with, unless it is alone.
        const bool recordable =
            std::any_of(list.screens.begin(), list.screens.end(),
                        [](const domain::Screen& s) { return s.system.has_value(); });
        while (recordable && !displays::record_own_displays(list, context, caught_up.peek())) {
          auto changing = caught_up.changed();
          auto changed = co_await std::move(changing);
          if (!changed) break;
        }
        place_own_screens(*context.replica, context.node_id);
      });
}

base::async::Task start_notices(
    const asio::any_io_executor& executor, asio::any_io_executor blocking,
    std::shared_ptr<platform::Desktop> desktop,
    base::async::WatchReceiver<std::vector<mesh::PendingJoin>> requests) {
  return base::async::spawn(
      executor, std::string(target),
      mesh::join::notify_join_requests(std::move(requests),
                                       desktop_notifier(std::move(blocking), std::move(desktop))));
}

}  // namespace join

mesh::JoinStatus join_state(const base::async::WatchReceiver<mesh::JoinStatus>& watched) {
  return watched.peek();
}

}  // namespace quillmere::node
