#include "branches.hpp"
#include "lifecycle.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/service/network_access.hpp"
#include "quillmere/service/requests.hpp"
#include "quillmere/service/settings.hpp"
#include "quillmere/service/state.hpp"
#include "quillmere/service/status.hpp"

namespace quillmere::service::requests::branches {

asio::awaitable<NodeResponse> branch(State s, request::GetNodeConfig, IpcFailureCode) {
  co_return payload::NodeConfig{node_config(*s)};
}

// The settings requests hold node_slot, so a change never overlaps a start, stop or removal.
asio::awaitable<NodeResponse> branch(State s, request::SetListenAddress r, IpcFailureCode code) {
  auto locking = s->node_slot.lock();
  auto slot = co_await std::move(locking);
  if (s->removed) co_return lifecycle::removed_failure();
  // The running Node keeps its address until its next start.
  co_return ok_or(code, settings::update_bind(*s, r.address));
}

asio::awaitable<NodeResponse> branch(State s, request::SetCrashReporting r, IpcFailureCode code) {
  auto locking = s->node_slot.lock();
  auto slot = co_await std::move(locking);
  if (s->removed) co_return lifecycle::removed_failure();
  co_return ok_or(code, settings::update_crash_reporting(*s, r.enabled));
}

asio::awaitable<NodeResponse> branch(State s, request::SetLanDiscovery r, IpcFailureCode code) {
  auto locking = s->node_slot.lock();
  auto slot = co_await std::move(locking);
  if (s->removed) co_return lifecycle::removed_failure();
  auto updated = settings::update_mdns_enabled(*s, r.enabled);
  if (!updated) co_return error(code, std::move(updated.error()));
  if (*slot && (*slot)->connections) {
    const mesh::Connections& links = *(*slot)->connections;
    if (links.discovered.peek().active != updated->mdns_enabled) {
      auto switching = links.set_discovery(updated->mdns_enabled ? s->discovery : nullptr);
      auto switched = co_await std::move(switching);
      if (!switched) co_return error(code, switched.error().text());
    }
  }
  co_return payload::Ok{};
}

asio::awaitable<NodeResponse> branch(State s, request::SetLayoutToggleOverride r,
                                     IpcFailureCode code) {
  auto locking = s->node_slot.lock();
  auto slot = co_await std::move(locking);
  if (s->removed) co_return lifecycle::removed_failure();
  // The running Node reads the chord from the configuration when it starts.
  co_return ok_or(code, settings::update_layout_toggle_override(*s, r.chord));
}

asio::awaitable<NodeResponse> branch(State s, request::GetMeshSettings, IpcFailureCode) {
  co_return payload::MeshSettings{s->replica->view()->settings()};
}

asio::awaitable<NodeResponse> branch(State s, request::SetClipboardSharing r, IpcFailureCode code) {
  co_return ok_or(code, set_clipboard_sharing(*s, r.policy.relay, r.policy.relay_concealed));
}

asio::awaitable<NodeResponse> branch(State s, request::SetHopSettings r, IpcFailureCode code) {
  domain::MeshSettings settings;
  settings.hop_speed = r.hop_speed;
  settings.system_transitions = r.system_transitions;
  settings.corner_drift = r.corner_drift;
  settings.corner_tilt = r.corner_tilt;
  settings.physical_portal_size = r.physical_portal_size;
  co_return ok_or(code, set_hop_settings(*s, settings));
}

asio::awaitable<NodeResponse> branch(State s, request::SetPortalChoice r, IpcFailureCode code) {
  co_return replica_ok_or(code, s->replica->set_portal_choice(r.mode, r.portal));
}

asio::awaitable<NodeResponse> branch(State s, request::SetFavourite r, IpcFailureCode code) {
  co_return replica_ok_or(code, s->replica->set_favourite(r.portal, r.favourite));
}

asio::awaitable<NodeResponse> branch(State s, request::EditPalettes r, IpcFailureCode code) {
  co_return ok_or(code, edit_palettes(*s, r.portal, r.edit));
}

asio::awaitable<NodeResponse> branch(State s, request::SetPortalStyle r, IpcFailureCode code) {
  co_return ok_or(code, set_portal_style(*s, r.portal, r.values));
}

asio::awaitable<NodeResponse> branch(State s, request::ResetPortalStyle r, IpcFailureCode code) {
  co_return replica_ok_or(code, s->replica->reset_portal_style(r.portal));
}

asio::awaitable<NodeResponse> branch(State s, request::ReloadPortals, IpcFailureCode) {
  reload_portals(*s);
  co_return payload::Ok{};
}

asio::awaitable<NodeResponse> branch(State s, request::GetPortalProgram r, IpcFailureCode) {
  auto program = portal_program(*s, r.portal);
  if (!program) co_return error(std::move(program.error()));
  co_return payload::PortalProgram{std::move(*program)};
}

asio::awaitable<NodeResponse> branch(State s, request::GetNetworkAccess, IpcFailureCode) {
  auto reading = network_state(s);
  auto access = co_await std::move(reading);
  co_return payload::NetworkAccess{std::move(access)};
}

asio::awaitable<NodeResponse> branch(State s, request::SetNetworkAccess r, IpcFailureCode code) {
  if (!s->network_access->managed())
    co_return error(IpcFailureCode::unsupported, std::string(texts::does_not_manage_firewall));
  {
    auto locking = s->node_slot.lock();
    auto slot = co_await std::move(locking);
    if (s->removed) co_return lifecycle::removed_failure();
    auto updated = settings::update_network_access(*s, r.setting);
    if (!updated) co_return error(code, std::move(updated.error()));
  }
  const auto host = network_host(s);
  auto reconciling = network_access::reconcile(*host, true);
  co_await std::move(reconciling);
  auto reading = network_state(s);
  auto access = co_await std::move(reading);
  co_return payload::NetworkAccess{std::move(access)};
}

}  // namespace quillmere::service::requests::branches
