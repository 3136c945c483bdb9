#include "quillmere/service/arrangement_edits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <utility>

#include "quillmere/base/async/time_limit.hpp"
#include "quillmere/domain/arrangement.hpp"
#include "quillmere/ipc/codec.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/displays.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/service/state.hpp"

namespace quillmere::service {

ipc::ConfiguratorTopology configurator_topology(std::uint64_t revision,
                                                const std::vector<domain::Screen>& active,
                                                const std::vector<domain::Screen>& saved) {
  ipc::ConfiguratorTopology out;
  out.revision = revision;
  std::set<std::string_view> listed;
  for (const domain::Screen& s : active) {
    listed.insert(s.id);
    out.screens.push_back({s, true});
  }
  for (const domain::Screen& s : saved)
    if (listed.insert(s.id).second) out.screens.push_back({s, false});
  return out;
}

namespace arrangement_edit {
namespace {

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Changes the copies of the active and the saved Screen lists, or fails with the text to show.
using Edit = std::function<std::expected<void, std::string>(std::vector<domain::Screen>&,
                                                            std::vector<domain::Screen>&)>;

// Whether the edited lists may be written, once they would change something.
using Admit = std::function<std::expected<void, std::string>(const std::vector<domain::Screen>&,
                                                             const std::vector<domain::Screen>&)>;

// The frame every canvas edit runs in: a fresh view under the replica lock, the edit on copies,
// the bounds of every Screen, then only the changed registers under one new version. The lock
// is released by the write, or when the frame returns.
EditResult edit_screens(mesh::Replica& replica, const Edit& edit, const Admit& admit = {}) {
  mesh::ReplicaLock lock = replica.lock();
  mesh::ReplicaView current = lock.view();
  std::vector<domain::Screen> active = std::move(current.topology.screens);
  std::vector<domain::Screen> saved = std::move(current.saved_screens);
  if (auto edited = edit(active, saved); !edited) return std::unexpected(edited.error());
  if (auto bad = mesh::replica::first_invalid_screen(active, saved))
    return std::unexpected(
        mesh::ReplicaError{mesh::ReplicaError::Kind::InvalidBounds, std::move(*bad)}.text());
  auto writes = mesh::replica::screen_registers_for_displays(lock.registers(), active, saved);
  if (writes.empty()) return false;
  if (admit) {
    if (auto admitted = admit(active, saved); !admitted) return std::unexpected(admitted.error());
  }
  auto written = replica.write_all(std::move(lock), std::move(writes));
  if (!written) return std::unexpected(written.error().text());
  return *written;
}

// Applies `change` to every Screen with the id, first the active ones, then the saved ones;
// "The Screen is no longer in the Topology" when neither list has it.
std::expected<void, std::string> for_each_screen(
    std::vector<domain::Screen>& active, std::vector<domain::Screen>& saved, std::string_view id,
    const std::function<std::expected<void, std::string>(domain::Screen&)>& change) {
  bool found = false;
  for (std::vector<domain::Screen>* list : {&active, &saved}) {
    for (domain::Screen& s : *list) {
      if (s.id != id) continue;
      found = true;
      if (auto changed = change(s); !changed) return changed;
    }
  }
  if (!found) return failure(texts::not_in_topology);
  return {};
}

const domain::Screen* find_screen(const std::vector<domain::Screen>& list, std::string_view id) {
  for (const domain::Screen& s : list)
    if (s.id == id) return &s;
  return nullptr;
}

}  // namespace

EditResult set_topology(mesh::Replica& replica, const domain::Topology& incoming,
                        std::string_view own_node_id) {
  return edit_screens(
      replica,
      [&](std::vector<domain::Screen>& active,
          std::vector<domain::Screen>& saved) -> std::expected<void, std::string> {
        const std::vector<domain::Screen> before = active;
        domain::Topology merged{0, std::move(active)};
        merged.replace_node_id(incoming.screens, own_node_id);
        active = std::move(merged.screens);

        for (domain::Screen& remembered : saved) {
          if (const domain::Screen* twin = find_screen(active, remembered.id)) {
            remembered = *twin;
            continue;
          }
          for (const domain::Screen& old : before) {
            if (old.node_id != remembered.node_id) continue;
            const domain::Screen* now = find_screen(active, old.id);
            if (now == nullptr) continue;
            remembered.x += now->x - old.x;
            remembered.y += now->y - old.y;
            break;
          }
        }
        return {};
      },
      // Every subscribed Configurator is sent the new Topology in one frame: a Topology that
      // cannot be sent is not written. The largest revision stands in for the one it will get.
      [](const std::vector<domain::Screen>& active,
         const std::vector<domain::Screen>& saved) -> std::expected<void, std::string> {
        auto event = ipc::codec::encode_frame(ipc::NodeFrame::event(ipc::payload::Topology{
            configurator_topology(std::numeric_limits<std::uint64_t>::max(), active, saved)}));
        if (!event) return failure(texts::too_large_for_pipe);
        return {};
      });
}

EditResult resize_screen(mesh::Replica& replica, std::string_view screen, double x, double y,
                         const domain::SizeMm& size) {
  return edit_screens(
      replica, [&](std::vector<domain::Screen>& active, std::vector<domain::Screen>& saved) {
        return for_each_screen(
            active, saved, screen, [&](domain::Screen& s) -> std::expected<void, std::string> {
              auto resized = s.resize_keeping_proportions(size.width, size.height);
              if (!resized) return failure(text(resized.error()));
              s.x = x;
              s.y = y;
              return {};
            });
      });
}

EditResult reset_screen_size(mesh::Replica& replica, std::string_view screen) {
  return edit_screens(
      replica, [&](std::vector<domain::Screen>& active, std::vector<domain::Screen>& saved) {
        return for_each_screen(
            active, saved, screen, [](domain::Screen& s) -> std::expected<void, std::string> {
              s.manual_size.reset();
              if (s.reported_size) {
                s.size_source = domain::SizeSource::Reported;
                s.width = s.reported_size->width;
                s.height = s.reported_size->height;
              } else {
                s.size_source = domain::SizeSource::Assumed;
                if (s.system) {
                  s.width = s.system->bounds.width * domain::mm_per_reference_pixel;
                  s.height = s.system->bounds.height * domain::mm_per_reference_pixel;
                }
              }
              return {};
            });
      });
}

EditResult move_node(mesh::Replica& replica, std::string_view node, const domain::Point& delta) {
  return edit_screens(
      replica,
      [&](std::vector<domain::Screen>& active,
          std::vector<domain::Screen>& saved) -> std::expected<void, std::string> {
        if (std::none_of(active.begin(), active.end(),
                         [&](const domain::Screen& s) { return s.node_id == node; }))
          return failure(texts::node_not_on_canvas);
        // Written so that a NaN delta counts as a move (and then fails as a
        // placement).
        if (!(delta.x != 0.0 || delta.y != 0.0)) return {};
        for (std::vector<domain::Screen>* list : {&active, &saved}) {
          for (domain::Screen& s : *list) {
            if (s.node_id != node) continue;
            // A Screen that kept the bounds rule must keep it after the move: far out on the
            // canvas its width would round away (1e308 + 600 is 1e308). One that already broke
            // it is named by the bounds check of every edit.
            const bool was_valid = s.has_valid_bounds();
            s.x += delta.x;
            s.y += delta.y;
            if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.x + s.width) ||
                !std::isfinite(s.y + s.height) || (was_valid && !s.has_valid_bounds()))
              return failure(texts::invalid_node_placement);
          }
        }
        return {};
      });
}

}  // namespace arrangement_edit

namespace arrangement_requests {
namespace {

using Answer = std::expected<void, std::string>;

Answer answer_of(const arrangement_edit::EditResult& edited) {
  if (!edited) return std::unexpected(edited.error());
  return {};
}

// What the running Node reports of an arrangement: the owner's optional message, or the failure.
using Arranged = std::expected<std::optional<std::string>, std::string>;

asio::awaitable<Arranged> ask_running_node(const node::RunningNode& node, std::string owner,
                                           protocol::messages::ArrangeRequest arrangement) {
  if (!node.connections) co_return std::unexpected(std::string(mesh::node_stopped_text));
  auto asking = node.connections->request(std::move(owner), std::move(arrangement));
  auto limited = base::async::within(arrange_reply_limit, std::move(asking));
  auto reply = co_await std::move(limited);
  if (!reply) co_return std::unexpected(std::string(texts::not_reported));
  if (!*reply) co_return std::unexpected(reply->error().text());
  if (auto* failed = std::get_if<protocol::messages::arrange_outcome::Failed>(&**reply))
    co_return std::unexpected(std::move(failed->text));
  co_return std::move(std::get<protocol::messages::arrange_outcome::Done>(**reply).text);
}

}  // namespace

asio::awaitable<Answer> handle(ServiceState& state, const ipc::request::SetTopology& request) {
  auto locking = state.arrangement_lock.lock();
  auto arranging = co_await std::move(locking);
  const domain::NodeConfig config = node_config(state);
  co_return answer_of(
      arrangement_edit::set_topology(*state.replica, request.topology, config.node_id));
}

asio::awaitable<Answer> handle(ServiceState& state, const ipc::request::ResizeScreen& request) {
  const ipc::ScreenResize& resize = request.resize;
  if (!std::isfinite(resize.origin.x) || !std::isfinite(resize.origin.y))
    co_return std::unexpected(std::string(texts::invalid_placement));
  auto locking = state.arrangement_lock.lock();
  auto arranging = co_await std::move(locking);
  co_return answer_of(arrangement_edit::resize_screen(
      *state.replica, resize.screen, resize.origin.x, resize.origin.y, resize.size));
}

asio::awaitable<Answer> handle(ServiceState& state, const ipc::request::ResetScreenSize& request) {
  auto locking = state.arrangement_lock.lock();
  auto arranging = co_await std::move(locking);
  co_return answer_of(arrangement_edit::reset_screen_size(*state.replica, request.screen));
}

asio::awaitable<Answer> handle(ServiceState& state, const ipc::request::MoveNode& request) {
  auto locking = state.arrangement_lock.lock();
  auto arranging = co_await std::move(locking);
  co_return answer_of(arrangement_edit::move_node(*state.replica, request.node, request.delta));
}

asio::awaitable<Answer> handle(ServiceState& state, const ipc::request::ArrangeScreen& request) {
  const ipc::ScreenMove& move = request.move;
  auto locking = state.arrangement_lock.lock();
  auto arranging = co_await std::move(locking);
  const domain::Topology topology = replica_topology(state);
  const domain::Screen* screen = topology.screen(move.screen);
  if (screen == nullptr) co_return std::unexpected(std::string(texts::no_longer_active));
  const std::string owner = screen->node_id;

  // The Node whose Screen it is carries the move out: it arranges its own displays, and writes
  // what they then are.
  auto slot_locking = state.node_slot.lock();
  auto slot = co_await std::move(slot_locking);
  Arranged arranged;
  if (*slot) {
    auto asking = ask_running_node(
        **slot, owner,
        protocol::messages::ArrangeRequest{0, move.screen, move.origin.x, move.origin.y});
    auto reply = co_await std::move(asking);
    arranged = std::move(reply);
  } else {
    const domain::NodeConfig config = node_config(state);
    if (owner != config.node_id)
      arranged = std::unexpected(fmt::format(fmt::runtime(texts::start_the_node), owner));
    else
      arranged = node::apply_arrangement(nullptr, node::NodeContext{config.node_id, state.replica},
                                         domain::arrangement::ScreenMove{move.screen, move.origin});
  }
  if (!arranged) co_return std::unexpected(std::move(arranged.error()));
  auto message_locking = state.arrangement_message.lock();
  auto message = co_await std::move(message_locking);
  *message = std::move(*arranged);
  co_return Answer{};
}

}  // namespace arrangement_requests

}  // namespace quillmere::service
