#include "quillmere/portals/drive.hpp"

#include <asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "quillmere/base/clock.hpp"

namespace quillmere::portals {

namespace {

constexpr std::string_view drive_target = "quillmere_core::portal::drive";

}  // namespace

PortalState::PortalState(std::string node_id, std::shared_ptr<SharedCatalogue> catalogue,
                         std::shared_ptr<platform::PortalOutput> output)
    : PortalState(std::move(node_id), std::move(catalogue), std::move(output),
                  base::async::bounded_channel<bool>(1)) {}

PortalState::PortalState(std::string node_id, std::shared_ptr<SharedCatalogue> catalogue,
                         std::shared_ptr<platform::PortalOutput> output, WakeChannel wake)
    : programs_(catalogue, std::move(output)),
      screens_(std::move(node_id), catalogue),
      wake_(std::move(wake.first)),
      woken_(std::move(wake.second)) {}

void PortalState::wake() {
  // A full channel already holds the wake-up; a closed one has no task left to wake.
  (void)wake_.try_send(true);
}

base::async::Task spawn_drive_task(const asio::any_io_executor& ex,
                                   std::shared_ptr<PortalState> state,
                                   std::shared_ptr<platform::PortalOutput> output) {
  auto woken = std::move(state->woken_);
  state->woken_.reset();
  if (!woken) return {};
  return base::async::spawn(
      ex, std::string(drive_target),
      [state = std::move(state), output = std::move(output),
       woken = std::move(*woken)]() mutable -> asio::awaitable<void> {
        base::clock::Timer timer(co_await asio::this_coro::executor);
        while (true) {
          const auto woke = co_await woken.recv();
          if (!woke) co_return;
          TimePoint next = base::clock::Clock::now();
          while (true) {
            timer.expires_at(next);
            auto [ec] = co_await timer.async_wait(base::async::use_tuple);
            if (ec) co_return;

            std::vector<PortalLayer> layers;
            const bool more = state->with_screens([&](ScreenPortals& screens) {
              layers = screens.build_layers(base::clock::Clock::now());
              return !screens.empty();
            });
            for (const PortalLayer& layer : layers) state->programs().resolve_portal(layer.portal);
            output->draw(layers);
            if (state->programs().take_failures()) {
              state->with_screens([](ScreenPortals& screens) { screens.resolve_all(); });
            }
            if (!more) break;

            // Ticks missed while this one ran are skipped: the next is the first one due after
            // now on the 16 ms grid.
            next += drive_interval;
            const TimePoint now = base::clock::Clock::now();
            if (next <= now) next += ((now - next) / drive_interval + 1) * drive_interval;
          }
        }
      });
}

namespace drive {

void apply_portal_message(PortalState& state, const domain::Topology& topology,
                          const std::string& decider,
                          const protocol::messages::PeerMessage& message, TimePoint now) {
  if (const auto* start = message.get_if<protocol::messages::AttemptStart>()) {
    const domain::Screen* source = topology.screen(start->from_screen);
    const domain::Screen* target = topology.screen(start->to_screen);
    if (!source || !target) return;
    state.with_screens([&](ScreenPortals& screens) {
      screens.upsert_attempt({decider, start->attempt}, *source, *target, *start->look, now);
    });
    state.programs().resolve_portal(start->look->portal);
    state.wake();
  } else if (const auto* step = message.get_if<protocol::messages::AttemptStep>()) {
    state.with_screens([&](ScreenPortals& screens) {
      screens.add_message({decider, step->attempt}, step->step, now);
    });
  } else if (const auto* update = message.get_if<protocol::messages::AttemptUpdate>()) {
    state.with_screens([&](ScreenPortals& screens) {
      screens.add_update({decider, update->attempt}, update->side, update->motion, now);
    });
  } else if (const auto* end = message.get_if<protocol::messages::AttemptEnd>()) {
    state.with_screens([&](ScreenPortals& screens) {
      screens.remove_attempt({decider, end->attempt});
    });
  }
}

void route_portal_update(PortalState& state, const SendToNode& send,
                         const domain::Topology& topology, const AttemptEvents& events,
                         TimePoint now) {
  const std::string& self = state.node_id();
  for (const AttemptEvent& event : events) {
    const protocol::messages::PeerMessage message = event.message();
    const auto deliver = [&](const std::string& node) {
      if (node == self) {
        apply_portal_message(state, topology, self, message, now);
      } else {
        send(node, message);
      }
    };
    deliver(event.source_node);
    if (event.target_node != event.source_node) deliver(event.target_node);
  }
}

}  // namespace drive

}  // namespace quillmere::portals
