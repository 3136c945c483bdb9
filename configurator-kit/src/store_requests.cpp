// The store's requests: one operation per request a page sends, with its answer checked.

#include <functional>
#include <system_error>

#include "quillmere/base/json_write.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "store_shared.hpp"

// The Node store's requests to the Node, and the arrangement editor's view of the store.

namespace quillmere::configurator_kit {

using namespace store_detail;

namespace {

namespace json = base::json;

// An object of "portal" and then the members `rest` writes.
PayloadWriter portal_object(std::string portal, std::function<void(json::JsonWriter&)> rest = {}) {
  return [portal = std::move(portal), rest = std::move(rest)](json::JsonWriter& w) {
    w.begin_object();
    w.key("portal");
    w.string(portal);
    if (rest) rest(w);
    w.end_object();
  };
}

}  // namespace
// ---- requests

asio::awaitable<std::optional<IpcFailure>> NodeStore::command(SendFunction send,
                                                              std::string expected) {
  auto connection = this->connection();
  if (!connection) co_return not_connected();
  auto sending = send(*connection);
  auto answer = co_await std::move(sending);
  if (!answer) {
    const LinkError& e = answer.error();
    if (e.kind == LinkError::Kind::Unwritable) co_return not_finite();
    if (e.io() || e.kind == LinkError::Kind::InvalidData) co_return connection_lost();
    // The caller was cancelled: it unwinds.
    throw std::system_error(asio::error::operation_aborted);
  }
  if (answer->type == expected) co_return std::nullopt;
  if (answer->failure) co_return answer->failure;
  co_return failure_of("unexpected_response", "Unexpected response: " + answer->type);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::simple(ipc::RequestKind kind,
                                                             std::optional<PayloadWriter> payload) {
  SendFunction send = [kind, payload = std::move(payload)](NodeConnection& c) {
    return c.request_async(kind, payload);
  };
  auto running = command(std::move(send), kind);
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::arrange_screen_async(std::string screen,
                                                                           double x, double y) {
  SendFunction send = [screen = std::move(screen), x, y](NodeConnection& c) {
    return c.arrange_screen_async(screen, x, y);
  };
  auto running = command(std::move(send), ipc::RequestKind::ArrangeScreen);
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::move_node_async(std::string node, double dx,
                                                                      double dy) {
  SendFunction send = [node = std::move(node), dx, dy](NodeConnection& c) {
    return c.move_node_async(node, dx, dy);
  };
  auto running = command(std::move(send), ipc::RequestKind::MoveNode);
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::resize_screen_async(std::string screen,
                                                                          double x, double y,
                                                                          double width,
                                                                          double height) {
  SendFunction send = [screen = std::move(screen), x, y, width, height](NodeConnection& c) {
    return c.resize_screen_async(screen, x, y, width, height);
  };
  auto running = command(std::move(send), ipc::RequestKind::ResizeScreen);
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::reset_screen_size_async(std::string screen) {
  SendFunction send = [screen = std::move(screen)](NodeConnection& c) {
    return c.reset_screen_size_async(screen);
  };
  auto running = command(std::move(send), ipc::RequestKind::ResetScreenSize);
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_crossing_preview_async(
    std::optional<CrossingPreviewRequest> preview) {
  SendFunction send = [preview = std::move(preview)](NodeConnection& c) {
    return c.set_crossing_preview_async(preview);
  };
  auto running = command(std::move(send), ipc::RequestKind::SetCrossingPreview);
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::forget_screen_async(std::string screen) {
  return simple(ipc::RequestKind::ForgetScreen, Requests::text(std::move(screen)));
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::start_mesh_async() {
  return simple(ipc::RequestKind::StartMesh, std::nullopt);
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::stop_mesh_async() {
  return simple(ipc::RequestKind::StopMesh, std::nullopt);
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::approve_join_async(
    std::uint64_t join_request) {
  return simple(ipc::RequestKind::ApproveJoin, Requests::number(join_request));
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::reject_join_async(
    std::uint64_t join_request) {
  return simple(ipc::RequestKind::RejectJoin, Requests::number(join_request));
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::cancel_join_async() {
  return simple(ipc::RequestKind::CancelJoin, std::nullopt);
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::join_discovered_node_async(std::string node) {
  return simple(ipc::RequestKind::JoinDiscoveredNode, Requests::text(std::move(node)));
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::join_mesh_async(Text address) {
  return simple(ipc::RequestKind::JoinMesh, Requests::text(std::move(address)));
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::remove_member_async(std::string node) {
  return simple(ipc::RequestKind::RemoveMember, Requests::text(std::move(node)));
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::leave_mesh_async() {
  return simple(ipc::RequestKind::LeaveMesh, std::nullopt);
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::remove_node_async() {
  return simple(ipc::RequestKind::RemoveNode, std::nullopt);
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::reload_portals_async() {
  return simple(ipc::RequestKind::ReloadPortals, std::nullopt);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_portal_choice_async(PortalChoiceMode mode,
                                                                              std::string portal) {
  PayloadWriter payload = [mode, portal = std::move(portal)](json::JsonWriter& w) {
    w.begin_object();
    w.key("mode");
    json_forms::write<PortalChoiceMode>(w, mode);
    w.key("portal");
    w.string(portal);
    w.end_object();
  };
  return simple(ipc::RequestKind::SetPortalChoice, std::move(payload));
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_favourite_async(std::string portal,
                                                                          bool favourite) {
  return simple(ipc::RequestKind::SetFavourite,
                portal_object(std::move(portal), [favourite](json::JsonWriter& w) {
                  w.key("favourite");
                  w.boolean(favourite);
                }));
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::edit_palettes_async(std::string portal,
                                                                          PaletteEdit edit) {
  return edit_palettes_async(std::move(portal),
                             [edit = std::move(edit)](json::JsonWriter& w) { edit.write(w); });
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::edit_palettes_async(std::string portal,
                                                                          PayloadWriter edit) {
  return simple(ipc::RequestKind::EditPalettes,
                portal_object(std::move(portal), [edit = std::move(edit)](json::JsonWriter& w) {
                  w.key("edit");
                  edit(w);
                }));
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_portal_style_async(
    std::string portal, std::vector<std::pair<std::string, double>> values) {
  // Keys in ordinal (byte) order, whatever order the caller gave.
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return simple(ipc::RequestKind::SetPortalStyle,
                portal_object(std::move(portal), [values = std::move(values)](json::JsonWriter& w) {
                  w.key("values");
                  w.begin_object();
                  for (const auto& [key, value] : values) {
                    w.key(key);
                    w.f64(value);
                  }
                  w.end_object();
                }));
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::reset_portal_style_async(std::string portal) {
  return simple(ipc::RequestKind::ResetPortalStyle, portal_object(std::move(portal)));
}

asio::awaitable<PortalProgramAnswer> NodeStore::get_portal_program_async(std::string portal) {
  auto kept = std::make_shared<std::optional<PortalPreviewProgram>>();
  SendFunction send = [portal = std::move(portal),
                       kept](NodeConnection& c) -> asio::awaitable<LinkResult<NodeResponse>> {
    auto asking = c.get_portal_program_async(portal);
    auto answer = co_await std::move(asking);
    if (answer) *kept = answer->portal_program;
    co_return answer;
  };
  auto running = command(std::move(send), ipc::RequestKind::GetPortalProgram);
  auto failure = co_await std::move(running);
  if (failure) co_return PortalProgramAnswer{std::nullopt, std::move(failure)};
  co_return PortalProgramAnswer{std::move(*kept), std::nullopt};
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_hop_settings_async(
    std::optional<double> hop_speed, std::optional<bool> system_transitions,
    std::optional<bool> corner_drift, std::optional<bool> corner_tilt,
    std::optional<bool> physical_portal_size) {
  const auto current = slices().mesh_settings;
  if (!current) co_return settings_missing();
  PayloadWriter payload = [hop = hop_speed.value_or(current->hop_speed),
                           transitions = system_transitions.value_or(current->system_transitions),
                           drift = corner_drift.value_or(current->corner_drift),
                           tilt = corner_tilt.value_or(current->corner_tilt),
                           physical = physical_portal_size.value_or(current->physical_portal_size)](
                              json::JsonWriter& w) {
    w.begin_object();
    w.key("hop_speed");
    w.f64(hop);
    w.key("system_transitions");
    w.boolean(transitions);
    w.key("corner_drift");
    w.boolean(drift);
    w.key("corner_tilt");
    w.boolean(tilt);
    w.key("physical_portal_size");
    w.boolean(physical);
    w.end_object();
  };
  auto running = simple(ipc::RequestKind::SetHopSettings, std::move(payload));
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_clipboard_sharing_async(
    std::optional<bool> relay, std::optional<bool> relay_concealed) {
  const auto current = slices().mesh_settings;
  if (!current) co_return settings_missing();
  const ClipboardPolicy base = current->clipboard.value_or(ClipboardPolicy{});
  const ClipboardPolicy policy{relay.value_or(base.relay),
                               relay_concealed.value_or(base.relay_concealed)};
  PayloadWriter payload = [policy](json::JsonWriter& w) {
    json_forms::write<ClipboardPolicy>(w, policy);
  };
  auto running = simple(ipc::RequestKind::SetClipboardSharing, std::move(payload));
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_network_access_async(
    std::optional<bool> private_networks, std::optional<bool> public_networks) {
  const NodeSlices s = slices();
  std::optional<NetworkAccessSetting> base;
  if (s.network_access && s.network_access->setting) {
    base = s.network_access->setting;
  } else if (s.node_config && s.node_config->network_access) {
    base = s.node_config->network_access;
  }
  if (!base) co_return settings_missing();
  const NetworkAccessSetting setting{private_networks.value_or(base->private_networks),
                                     public_networks.value_or(base->public_networks)};
  PayloadWriter payload = [setting](json::JsonWriter& w) {
    json_forms::write<NetworkAccessSetting>(w, setting);
  };
  auto running = simple(ipc::RequestKind::SetNetworkAccess, std::move(payload));
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_lan_discovery_async(bool on) {
  return simple(ipc::RequestKind::SetLanDiscovery, Requests::boolean(on));
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::set_crash_reporting_async(bool on) {
  return simple(ipc::RequestKind::SetCrashReporting, Requests::boolean(on));
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_layout_toggle_override_async(
    std::optional<Chord> chord) {
  PayloadWriter payload = [chord](json::JsonWriter& w) {
    w.begin_object();
    w.key("chord");
    json_forms::write<Chord>(w, chord);
    w.end_object();
  };
  return simple(ipc::RequestKind::SetLayoutToggleOverride, std::move(payload));
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_listen_address_async(Text typed) {
  const auto address =
      ListenAddress::parse(typed ? std::optional<std::string_view>(*typed) : std::nullopt);
  if (!address) co_return failure_of("invalid_listen_address", "Not an IP address");
  const NodeSlices s = slices();
  if (!s.node_config) co_return settings_missing();
  if (s.node_config->bind && *s.node_config->bind == address->text()) co_return std::nullopt;
  const bool running = s.status && s.status->mesh_running;
  auto setting = simple(ipc::RequestKind::SetListenAddress, Requests::text(address->text()));
  auto set = co_await std::move(setting);
  if (set || !running) co_return set;
  auto stopping = stop_mesh_async();
  auto stopped = co_await std::move(stopping);
  if (stopped) co_return stopped;
  auto starting = start_mesh_async();
  co_return co_await std::move(starting);
}

// ---- the editor's view of the store

std::optional<ConfiguratorTopology> NodeArrangementStore::topology() const {
  return store_.topology();
}

std::optional<SharedList<MemberStatus>> NodeArrangementStore::members() const {
  return store_.slices().members;
}

asio::awaitable<std::optional<IpcFailure>> NodeArrangementStore::arrange_screen_async(
    ipc::ScreenMove r) {
  return store_.arrange_screen_async(std::move(r.screen), r.origin.x, r.origin.y);
}

asio::awaitable<std::optional<IpcFailure>> NodeArrangementStore::move_node_async(
    ipc::request::MoveNode r) {
  return store_.move_node_async(std::move(r.node), r.delta.x, r.delta.y);
}

asio::awaitable<std::optional<IpcFailure>> NodeArrangementStore::resize_screen_async(
    ipc::ScreenResize r) {
  return store_.resize_screen_async(std::move(r.screen), r.origin.x, r.origin.y, r.size.width,
                                    r.size.height);
}

asio::awaitable<std::optional<IpcFailure>> NodeArrangementStore::forget_screen_async(
    std::string screen) {
  return store_.forget_screen_async(std::move(screen));
}

asio::awaitable<std::optional<IpcFailure>> NodeArrangementStore::reset_screen_size_async(
    std::string screen) {
  return store_.reset_screen_size_async(std::move(screen));
}

}  // namespace quillmere::configurator_kit
