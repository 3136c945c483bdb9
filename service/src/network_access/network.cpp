#include "quillmere/service/network.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include "quillmere/base/log.hpp"
#include "quillmere/service/network_records.hpp"

namespace quillmere::service::network {

std::vector<InterfaceAdapter> adapters_of(
    const std::vector<platform::network::InterfaceEntry>& entries) {
  std::vector<InterfaceAdapter> out;
  for (const auto& entry : entries) {
    if (!entry.up || !entry.address.is_v4()) continue;
    const auto octets = entry.address.v4_octets();
    // Loopback and self-assigned (169.254) addresses name no network another computer uses.
    if (octets[0] == 127 || (octets[0] == 169 && octets[1] == 254)) continue;
    auto adapter = std::ranges::find(out, entry.adapter_name, &InterfaceAdapter::adapter_name);
    if (adapter == out.end()) {
      out.push_back({entry.name, entry.adapter_name, {}});
      adapter = std::prev(out.end());
    }
    if (std::ranges::find(adapter->addresses, entry.address) == adapter->addresses.end())
      adapter->addresses.push_back(entry.address);
  }
  return out;
}

std::expected<std::vector<InterfaceAdapter>, std::string> adapter_addresses() {
  auto entries = platform::network::list_interfaces();
  if (!entries) return std::unexpected(std::move(entries.error()));
  return adapters_of(*entries);
}

std::vector<base::SocketAddr> interface_addresses() {
  return platform::network::interface_addresses();
}

// ---- the change subscription

std::pair<std::unique_ptr<ChangeSubscription>, ChangeNotifier> ChangeSubscription::create() {
  auto state = std::make_shared<detail::SubscriptionState>();
  ChangeNotifier notifier{state};
  return {std::unique_ptr<ChangeSubscription>(new ChangeSubscription(std::move(state))),
          std::move(notifier)};
}

std::uint64_t ChangeSubscription::version() const {
  std::lock_guard lock(state_->mutex);
  return state_->version;
}

bool ChangeSubscription::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

void ChangeSubscription::mark_seen() { seen_ = version(); }

asio::awaitable<ChangeNotice> ChangeSubscription::changed() {
  while (true) {
    auto wakeup = base::async::Wakeup::create();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->version > seen_) co_return ChangeNotice::changed;
      if (state_->stopped) co_return ChangeNotice::stopped;
      state_->listeners.add(wakeup);
    }
    try {
      auto waiting = base::async::wait(wakeup);
      co_await std::move(waiting);
    } catch (...) {
      std::lock_guard lock(state_->mutex);
      state_->listeners.remove(wakeup);
      throw;
    }
  }
}

bool ChangeNotifier::raise() {
  auto state = state_.lock();
  if (!state) return false;
  base::async::Wakeups wake;
  std::lock_guard lock(state->mutex);
  ++state->version;
  state->listeners.wake_all(wake);
  return true;
}

void ChangeNotifier::stop() {
  auto state = state_.lock();
  if (!state) return;
  base::async::Wakeups wake;
  std::lock_guard lock(state->mutex);
  state->stopped = true;
  state->listeners.wake_all(wake);
}

// ---- the watcher

namespace {

// The start report: none when started, else the failure's text.
using StartReport = std::promise<std::optional<std::string>>;

void watch_loop(ChangeNotifier subscription, StartReport& started) {
  platform::network::set_current_thread_name(watcher_thread_name);
  auto notifier = platform::network::create_interface_notifier();
  if (!notifier) {
    started.set_value(notifier.error());
    return;
  }
  started.set_value(std::nullopt);
  while (true) {
    // A bounded wait: the thread notices within it that its holder went away.
    auto waited = (*notifier)->wait(watcher_wait_limit);
    if (waited) {
      if (*waited > 0 && !subscription.raise()) break;
      continue;
    }
    if (waited.error().timed_out) {
      if (subscription.holder_left()) break;
      continue;
    }
    base::log::warn(watcher_target, texts::stopped_watching,
                    {base::log::field("error", waited.error().text)});
    break;
  }
  subscription.stop();
  // The notifier (and with it the system's change notification) goes last.
}

}  // namespace

std::unique_ptr<ChangeSubscription> watch_network_changes() {
  auto [subscription, notifier] = ChangeSubscription::create();
  auto started = std::make_shared<StartReport>();
  auto report = started->get_future();
  try {
    std::thread([notifier = std::move(notifier), started]() mutable {
      try {
        watch_loop(std::move(notifier), *started);
      } catch (const std::exception& e) {
        base::log::error(watcher_target, "the network change watcher failed",
                         {base::log::field("error", e.what())});
      }
    }).detach();
  } catch (...) {
    return nullptr;
  }
  try {
    auto failure = report.get();
    if (!failure) return std::move(subscription);
    base::log::warn(watcher_target, texts::cannot_watch, {base::log::field("error", *failure)});
    return nullptr;
  } catch (const std::future_error&) {
    // The thread ended without a report.
    return nullptr;
  }
}

// ---- the console backend

std::string UnmanagedNetworkAccess::computer_name() {
  return platform::network::physical_dns_host_name();
}

AccessResult<std::vector<AdapterNetwork>> UnmanagedNetworkAccess::networks() {
  if (!on_) return std::vector<AdapterNetwork>{};
  auto adapters = adapter_addresses();
  if (!adapters) return std::unexpected(std::move(adapters.error()));
  return records_from_name_table(std::move(*adapters), NetworkNameTable{});
}

std::unique_ptr<ChangeSubscription> UnmanagedNetworkAccess::watch_network_changes() {
  if (!on_) return nullptr;
  return network::watch_network_changes();
}

}  // namespace quillmere::service::network
