#include <set>
#include <stdexcept>

#include "quillmere/mesh/replica.hpp"
#include "quillmere/portals/catalogue.hpp"
#include "quillmere/service/arrangement_edits.hpp"
#include "quillmere/service/state.hpp"

namespace quillmere::service {

ipc::ConfiguratorTopology topology(const ServiceState& state) {
  const auto view = state.replica->view();
  return configurator_topology(view->topology.revision, view->topology.screens,
                               view->saved_screens);
}

std::expected<void, ipc::IpcFailure> forget_screen(const ServiceState& state,
                                                   std::string_view screen_id) {
  auto forgotten = state.replica->forget_screen(screen_id);
  if (forgotten) return {};
  using Kind = mesh::ReplicaError::Kind;
  switch (forgotten.error().kind) {
    case Kind::ScreenActive:
      return std::unexpected(ipc::IpcFailure{ipc::IpcFailureCode::screen_active,
                                             "The Screen is connected and cannot be forgotten"});
    case Kind::ScreenNotSaved:
      return std::unexpected(ipc::IpcFailure{ipc::IpcFailureCode::screen_not_found,
                                             "The Screen is no longer in the Topology"});
    default:
      return std::unexpected(ipc::IpcFailure{ipc::IpcFailureCode::other, forgotten.error().text()});
  }
}

void reload_portals(const ServiceState& state) { state.catalogue->reload(); }

std::expected<void, std::string> set_clipboard_sharing(const ServiceState& state, bool relay,
                                                       bool relay_concealed) {
  auto written = state.replica->set_clipboard_sharing(relay, relay_concealed);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::optional<AvailableUpdate> available_update(ServiceState& state) {
  const std::string version = state.update_settings ? state.update_settings->version
                                                    : std::string(update_client::this_version);
  auto available = update_store::available_newer_than(*state.update_store, version);
  // The store's lock is unusable only after a writer failed inside it: the caller's task ends.
  if (!available) throw std::runtime_error(available.error());
  return std::move(*available);
}

asio::awaitable<void> refresh_displays(std::shared_ptr<ServiceState> state) {
  auto locking = state->arrangement_lock.lock();
  auto guard = co_await std::move(locking);
  (void)node_config(*state);
}

}  // namespace quillmere::service
