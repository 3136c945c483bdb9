#include <fmt/format.h>

#include <cmath>
#include <set>
#include <stdexcept>

#include "quillmere/domain/mesh_settings.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/package/package.hpp"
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

std::expected<void, std::string> set_hop_settings(const ServiceState& state,
                                                  domain::MeshSettings settings) {
  settings.hop_speed = domain::clamp_rate(settings.hop_speed);
  auto written = state.replica->set_hop_settings(settings);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

namespace {

// The declaration of the Portal's own usable package (not the fallback's).
std::expected<package::Declaration, std::string> declared(const ServiceState& state,
                                                          std::string_view portal) {
  auto usable = state.catalogue->find_usable(portal);
  if (!usable || usable->fallback)
    return std::unexpected(
        fmt::format("This Node has no usable package for the Portal \"{}\"", portal));
  return usable->package->declaration;
}

}  // namespace

std::expected<void, std::string> edit_palettes(const ServiceState& state, std::string_view portal,
                                               const domain::PaletteEdit& edit) {
  auto declaration = declared(state, portal);
  if (!declaration) return std::unexpected(std::move(declaration.error()));
  std::vector<std::string> slots, palettes;
  for (const auto& slot : declaration->slots) slots.push_back(slot.key);
  for (const auto& palette : declaration->palettes) palettes.push_back(palette.name);
  auto written = state.replica->edit_palettes(portal, slots, palettes, edit);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::expected<void, std::string> set_portal_style(const ServiceState& state,
                                                  std::string_view portal,
                                                  const std::map<std::string, double>& values) {
  auto declaration = declared(state, portal);
  if (!declaration) return std::unexpected(std::move(declaration.error()));
  std::vector<domain::StyleSlider> sliders;
  for (const auto& slider : declaration->style)
    sliders.push_back({slider.key, slider.min, slider.max});
  auto written = state.replica->set_portal_style(portal, sliders, values);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::expected<ipc::PortalPreviewProgram, ipc::IpcFailure> portal_program(const ServiceState& state,
                                                                         std::string_view portal) {
  auto program =
      state.catalogue->snapshot().preview_portal(portal, state.catalogue->host().platform);
  if (program) return std::move(*program);
  const auto code = program.error().kind == portals::PreviewError::Kind::PortalNotFound
                        ? ipc::IpcFailureCode::portal_not_found
                        : ipc::IpcFailureCode::portal_unavailable;
  return std::unexpected(ipc::IpcFailure{code, program.error().detail});
}

std::pair<ipc::PortalCatalogueState, std::uint64_t> portal_catalogue(const ServiceState& state) {
  const auto catalogue = state.catalogue->snapshot();
  const auto view = state.replica->view();
  return {ipc::PortalCatalogueState{catalogue.summaries(), view->portal_choice, view->portals},
          catalogue.revision};
}

std::optional<AvailableUpdate> available_update(ServiceState& state) {
  const std::string version = state.update_settings ? state.update_settings->version
                                                    : std::string(update_client::this_version);
  auto available = update_store::available_newer_than(*state.update_store, version);
  // The store's lock is unusable only after a writer failed inside it: the caller's task ends.
  if (!available) throw std::runtime_error(available.error().text());
  return std::move(*available);
}

asio::awaitable<void> refresh_displays(std::shared_ptr<ServiceState> state) {
  auto locking = state->arrangement_lock.lock();
  auto guard = co_await std::move(locking);
  (void)node_config(*state);
}

}  // namespace quillmere::service
