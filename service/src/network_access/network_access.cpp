#include "quillmere/service/network_access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "quillmere/base/async/blocking.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/service/firewall.hpp"
#include "quillmere/service/network.hpp"

namespace quillmere::service {

bool FailureLog::record(std::string_view text) {
  if (last == text) {
    ++repeats;
    return false;
  }
  last = std::string(text);
  repeats = 0;
  return true;
}

std::optional<std::uint64_t> FailureLog::clear() {
  if (!last) return std::nullopt;
  last.reset();
  return std::exchange(repeats, 0);
}

NetworkAccess::NetworkAccess(std::shared_ptr<NetworkAccessBackend> backend)
    : computer_name_(backend->computer_name()), backend_(std::move(backend)) {}

bool NetworkAccess::managed() const { return backend_->firewall() != nullptr; }

network_access::State NetworkAccess::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

namespace network_access {

std::string port_list(const std::set<std::uint16_t>& ports) {
  std::string out;
  for (auto port : ports) {
    if (!out.empty()) out += ',';
    out += std::to_string(port);
  }
  return out;
}

std::vector<FirewallRule> desired_rules(bool private_on, bool public_on,
                                        std::string_view program_path,
                                        const std::set<std::uint16_t>& ports) {
  std::vector<FirewallRule> out;
  const auto rule = [&](std::string_view name, std::string_view description,
                        std::string_view remote, std::uint32_t profiles) {
    return FirewallRule{
        .name = std::string(name),
        .description = std::string(description),
        .grouping = std::string(own_group),
        .application_name = std::string(program_path),
        .local_ports = port_list(ports),
        .remote_addresses = std::string(remote),
        .protocol = 17,
        .profiles = profiles,
        .enabled = true,
    };
  };
  if (private_on) {
    out.push_back(rule(private_rule_name,
                       "Lets other Quillmere devices on private and domain networks connect to "
                       "this PC. Quillmere manages this rule; change it in Quillmere's Group "
                       "screen.",
                       "*", 3));
  }
  if (public_on) {
    out.push_back(rule(public_rule_name,
                       "Lets other Quillmere devices on the local subnet of public networks "
                       "connect to this PC. Quillmere manages this rule; change it in Quillmere's "
                       "Group screen.",
                       // Only the local subnet: a public network's wider reach is kept out.
                       "LocalSubnet", 4));
  }
  return out;
}

bool rules_in_place(const std::vector<FirewallRule>& desired,
                    const std::vector<FirewallRule>& found) {
  std::vector<const FirewallRule*> own;
  for (const auto& rule : found) {
    if (firewall::is_own_group(rule.grouping)) own.push_back(&rule);
  }
  if (own.size() != desired.size()) return false;
  return std::ranges::all_of(desired, [&](const FirewallRule& d) {
    return std::ranges::any_of(own, [&](const FirewallRule* f) { return f->matches(d); });
  });
}

namespace {

// The result of the quick check by name: in place, not in place, or unknown (reading failed).
enum class Check { in_place, changed, unknown };

}  // namespace

asio::awaitable<bool> reconcile_applied(NetworkAccessHost& service, bool force) {
  NetworkAccess& access = service.network_access();
  if (service.shutting_down()) co_return false;
  if (!access.backend().firewall()) co_return false;

  const domain::NodeConfig config = service.node_config();
  std::set<std::uint16_t> ports{config.bind.port()};
  auto running = co_await service.running_node_port();
  if (running) ports.insert(*running);
  ports.insert(mdns_port);

  std::shared_ptr<Firewall> firewall = access.backend().firewall();
  if (!firewall) co_return false;
  // One pass at a time: two that overlapped could leave the older rule set applied last.
  auto guard = co_await access.reconcile_lock().lock();

  const auto desired =
      desired_rules(config.network_access.private_networks, config.network_access.public_networks,
                    firewall->program_path(), ports);
  const bool unchanged = access.with_state(
      [&](State& s) { return !s.apply_error && s.applied_rules && *s.applied_rules == desired; });

  const auto blocking = service.blocking_executor();
  if (unchanged && !force) {
    auto checking = base::async::run_blocking(blocking, [firewall, desired] {
      auto found =
          firewall->rules_named({std::string(private_rule_name), std::string(public_rule_name)});
      if (!found) return Check::unknown;
      return rules_in_place(desired, *found) ? Check::in_place : Check::changed;
    });
    auto checked = co_await std::move(checking);
    if (checked && *checked == Check::in_place) co_return false;
    if (checked && *checked == Check::changed) base::log::info(target, texts::changed_outside);
  }

  auto applying = base::async::run_blocking(
      blocking, [firewall, desired] { return firewall::apply_rules(*firewall, desired); });
  auto applied = co_await std::move(applying);
  AccessResult<> outcome;
  if (!applied) {
    outcome = std::unexpected(fmt::format("the firewall update stopped: {}", applied.error()));
  } else {
    outcome = std::move(*applied);
  }

  access.with_state([&](State& s) {
    if (outcome) {
      if (auto repeats = s.apply_failures.clear())
        base::log::info(target, texts::apply_again, {base::log::field("repeats", *repeats)});
      s.applied_rules = desired;
      s.apply_error.reset();
    } else {
      if (s.apply_failures.record(outcome.error()))
        base::log::warn(target, texts::apply_failed, {base::log::field("error", outcome.error())});
      s.applied_rules.reset();
      s.apply_error = outcome.error();
    }
  });

  auto refreshing = refresh_state(access, blocking);
  co_await std::move(refreshing);
  co_return true;
}

asio::awaitable<void> reconcile(NetworkAccessHost& service, bool force) {
  auto reconciling = reconcile_applied(service, force);
  co_await std::move(reconciling);
}

asio::awaitable<void> refresh_state(NetworkAccess& access, asio::any_io_executor blocking) {
  struct Read {
    AccessResult<std::vector<AdapterNetwork>> networks;
    std::optional<AccessResult<FirewallState>> firewall;
  };
  // The job owns the backend: it may still wait for the pool when the service stops and this
  // coroutine and the service state are gone.
  auto reading = base::async::run_blocking(blocking, [backend = access.shared_backend()] {
    Read read{backend->networks(), std::nullopt};
    if (auto firewall = backend->firewall()) read.firewall = firewall->state();
    return read;
  });
  auto read = co_await std::move(reading);

  std::vector<std::string> failures;
  if (!read) {
    failures.push_back(fmt::format("networks: {}", read.error()));
  } else {
    if (!read->networks) failures.push_back(fmt::format("networks: {}", read->networks.error()));
    if (read->firewall && !*read->firewall)
      failures.push_back(fmt::format("firewall: {}", read->firewall->error()));
  }
  access.with_state([&](State& s) {
    if (read && read->networks) s.networks = std::move(*read->networks);
    if (read && read->firewall && *read->firewall) s.firewall = std::move(**read->firewall);
    if (failures.empty()) {
      s.read_failures.clear();
      return;
    }
    std::string joined = failures[0];
    for (std::size_t i = 1; i < failures.size(); ++i) joined += "; " + failures[i];
    if (s.read_failures.record(joined))
      base::log::warn(target, texts::read_failed, {base::log::field("error", joined)});
  });
}

}  // namespace network_access

namespace network {

asio::awaitable<void> network_task(NetworkAccessHost& service) {
  using namespace asio::experimental::awaitable_operators;
  NetworkAccess& access = service.network_access();
  auto subscription = access.backend().watch_network_changes();
  const auto blocking = service.blocking_executor();

  auto starting = network_access::reconcile(service, true);
  co_await std::move(starting);
  auto refreshing = network_access::refresh_state(access, blocking);
  co_await std::move(refreshing);

  auto executor = co_await asio::this_coro::executor;
  base::clock::Timer timer(executor);
  // The first tick is due at once; a tick that was missed is not made up.
  auto next_tick = base::clock::Clock::now();
  while (true) {
    bool force = false;
    timer.expires_at(next_tick);
    if (subscription) {
      auto racing = subscription->changed() || timer.async_wait(asio::use_awaitable);
      auto woke = co_await std::move(racing);
      if (woke.index() == 0) {
        if (std::get<0>(woke) == ChangeNotice::stopped) subscription.reset();
        force = true;
        // A change seldom comes alone (an adapter coming up reports several): one pass follows
        // the burst once it has settled.
        base::clock::Timer settle(executor);
        settle.expires_after(change_settle);
        auto settling = settle.async_wait(asio::use_awaitable);
        co_await std::move(settling);
        if (subscription) subscription->mark_seen();
      }
    } else {
      auto ticking = timer.async_wait(asio::use_awaitable);
      co_await std::move(ticking);
    }
    if (!force) {
      const auto now = base::clock::Clock::now();
      while (next_tick <= now) next_tick += task_interval;
    }
    if (service.shutting_down()) co_return;
    auto passing = network_access::reconcile(service, force);
    co_await std::move(passing);
    auto refreshing_again = network_access::refresh_state(access, blocking);
    co_await std::move(refreshing_again);
  }
}

}  // namespace network
}  // namespace quillmere::service
