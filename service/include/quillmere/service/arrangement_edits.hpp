#pragma once
// Arrangement edits: where Screens lie on the Layout canvas and how large they are, and the
// request to change a PC's real display arrangement.
//
// The four canvas edits (SetTopology, ResizeScreen, ResetScreenSize, MoveNode) change the Screen
// registers of the replica under its lock, in one frame: copy the active and the saved Screen
// lists of a fresh view, edit the copies, check every Screen's bounds, and write only the
// registers that changed, all under one new version. A failed edit writes nothing, and an edit
// that changes nothing uses no version. ArrangeScreen asks the Node that owns the Screen (this
// one or a member, through the running Node) to move it on its system display arrangement.
//
// Every request takes `arrangement_lock` first, so two arrangement requests never overlap.
// Failures are the texts the Configurator shows; the request handler answers them as `Error`
// with the code `other`.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/ipc/requests.hpp"
#include "quillmere/ipc/responses.hpp"

namespace quillmere::mesh {
class Replica;
}

namespace quillmere::service {

struct ServiceState;

namespace texts {
inline constexpr std::string_view invalid_placement = "Invalid Screen placement";
inline constexpr std::string_view not_in_topology = "The Screen is no longer in the Topology";
inline constexpr std::string_view node_not_on_canvas = "The Node is no longer on the Layout canvas";
inline constexpr std::string_view invalid_node_placement = "Invalid Node placement";
inline constexpr std::string_view no_longer_active = "The Screen is no longer active";
// "Start the Node to arrange the displays of {}", the Screen's Node id in place of {}.
inline constexpr std::string_view start_the_node = "Start the Node to arrange the displays of {}";
inline constexpr std::string_view not_reported = "The Node did not report the arrangement";
// A Topology whose event a subscribed Configurator could not be sent.
inline constexpr std::string_view too_large_for_pipe =
    "The Topology would be too large for the pipe";
}  // namespace texts

// How long ArrangeScreen waits for the Node that owns the Screen.
inline constexpr base::clock::Duration arrange_reply_limit = std::chrono::seconds(5);

// The Layout canvas as the Configurator sees it: the active Screens (the Topology), then the
// remembered Screens that are not active, each id once.
ipc::ConfiguratorTopology configurator_topology(std::uint64_t revision,
                                                const std::vector<domain::Screen>& active,
                                                const std::vector<domain::Screen>& saved);

namespace arrangement_edit {

// Success tells whether anything was written.
using EditResult = std::expected<bool, std::string>;

// Takes the positions of the incoming Screens that match an active Screen by id and Node id, and
// the Screen the incoming list shows under this Node's id in place of the one Node id it lacks
// (Topology::replace_node_id). A remembered Screen follows its active twin, else by the offset of
// the first moved Screen of its Node. Nothing is added or removed; sizes are not taken. Refused
// when the resulting Topology event would not fit in one pipe frame.
EditResult set_topology(mesh::Replica& replica, const domain::Topology& incoming,
                        std::string_view own_node_id);
// Resizes the Screen (active and remembered) by the diagonal of `size`, keeping its display's
// proportions, and moves it to (x, y).
EditResult resize_screen(mesh::Replica& replica, std::string_view screen, double x, double y,
                         const domain::SizeMm& size);
// Drops the manual size: the reported size, else the size of the display's pixels at 96 dpi.
EditResult reset_screen_size(mesh::Replica& replica, std::string_view screen);
// Moves every Screen of the Node by `delta`.
EditResult move_node(mesh::Replica& replica, std::string_view node, const domain::Point& delta);

}  // namespace arrangement_edit

// ---- the request branches; each answers `Ok` on success, else `Error` `other` with the text.
// The state and the request must outlive the returned awaitable (await it at once).

namespace arrangement_requests {

asio::awaitable<std::expected<void, std::string>> handle(ServiceState& state,
                                                         const ipc::request::SetTopology& request);
// A non-finite origin is refused before any lock is taken.
asio::awaitable<std::expected<void, std::string>> handle(ServiceState& state,
                                                         const ipc::request::ResizeScreen& request);
asio::awaitable<std::expected<void, std::string>> handle(
    ServiceState& state, const ipc::request::ResetScreenSize& request);
asio::awaitable<std::expected<void, std::string>> handle(ServiceState& state,
                                                         const ipc::request::MoveNode& request);
// Asks the running Node to arrange the Screen on its owner's displays and waits at most
// arrange_reply_limit; the owner's message on success becomes `arrangement_message`. With the
// Node stopped only this Node's own Screens get an answer of their own (no display editor).
asio::awaitable<std::expected<void, std::string>> handle(
    ServiceState& state, const ipc::request::ArrangeScreen& request);

}  // namespace arrangement_requests

}  // namespace quillmere::service
