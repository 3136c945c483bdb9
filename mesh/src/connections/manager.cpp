#include <utility>

#include "connections/accepting.hpp"
#include "connections/log_targets.hpp"
#include "connections/manager_task.hpp"
#include "quillmere/base/async/deadline.hpp"
#include "quillmere/base/async/select.hpp"
#include "quillmere/base/async/time_limit.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::mesh {

using namespace std::chrono_literals;

namespace {

// How often LAN discovery's browse results are looked at while discovery runs.
constexpr base::clock::Duration discovery_poll_period = 100ms;
// How long after a change that may make timed work due (a link that came up or went, a dial's
// end, a command, new members) the timed work runs: a burst of changes costs one pass.
constexpr base::clock::Duration recheck_delay = 100ms;
constexpr base::clock::Duration idle_wait = 1s;

}  // namespace

ManagerTask::ManagerTask(ManagerStart start, ManagerChannels channels)
    : ManagerTask(std::move(start), std::move(channels), base::async::channel<LinkEvent>()) {}

ManagerTask::ManagerTask(
    ManagerStart start, ManagerChannels channels,
    std::pair<base::async::Sender<LinkEvent>, base::async::Receiver<LinkEvent>> link_events)
    : link_rx_(std::move(link_events.second)),
      context_{start.executor,
               start.replica->node_id(),
               start.fingerprint,
               std::move(start.endpoint),
               std::move(start.replica),
               std::move(channels.links),
               std::move(channels.info),
               LocalAddresses(std::move(start.interface_addresses), start.listen.port()),
               std::move(link_events.first),
               std::move(channels.mesh_events),
               std::move(channels.copies),
               std::move(channels.clipboard_events)},
      commands_(std::move(channels.commands)),
      own_commands_(std::move(channels.own_commands)),
      stop_(std::move(channels.stop)),
      shared_(std::move(channels.shared)),
      views_(context_.replica->subscribe()),
      discovery_(context_.own_id, start.listen, context_.fingerprint),
      sessions_(context_, std::move(channels.connected)),
      dialer_(context_),
      sync_(context_, std::move(channels.caught_up)),
      arrangements_(context_),
      join_host_(context_, sessions_, dialer_, discovery_) {
  JoinEvents join_events = [events = context_.link_events](JoinEvent event) mutable {
    return std::visit([&](auto& e) { return events.send(LinkEvent(std::move(e))).has_value(); },
                      event);
  };
  join_.emplace(JoinFlowSettings{context_.executor, context_.own_id, context_.fingerprint,
                                 context_.replica, context_.endpoint, std::move(join_events),
                                 context_.local, start.join_timeout, std::move(start.resolver)},
                join_host_);
  if (start.discovery) {
    if (auto enabled =
            discovery_.set_enabled(std::move(start.discovery), *context_.replica->view());
        !enabled) {
      base::log::warn(targets::manager, "could not start LAN discovery",
                      {base::log::field("error", enabled.error().text())});
    }
  }
  auto [in_tx, in_rx] = base::async::channel<std::shared_ptr<transport::Connection>>();
  incoming_rx_.emplace(std::move(in_rx));
  incoming_tx_.emplace(std::move(in_tx));
}

asio::awaitable<void> ManagerTask::run() {
  start_accept_pump();
  // The timed work (join request expiry, the discovery poll, dials) wakes the manager only when
  // some of it is due: each run of it sets the deadline to the earliest instant it left, and a
  // pass that may have changed what is due brings the deadline forward to one recheck_delay
  // later at the most. Mesh messages on a link change nothing of it and leave the deadline.
  base::async::Deadline due(context_.executor);
  Step step = run_timed_work();
  due.set(next_due_);
  while (step) {
    auto item = co_await base::async::select(stop_, *incoming_rx_, link_rx_, commands_,
                                             sync_.changes(), views_, due);
    bool changed = true;
    switch (item.index()) {
      case 0:
        co_await shutdown();
        co_return;
      case 1: {
        auto& incoming = std::get<1>(item);
        if (!incoming) {
          co_await shutdown();
          co_return;
        }
        start_accept(std::move(*incoming));
        break;
      }
      case 2:
        if (auto& event = std::get<2>(item)) {
          changed = !std::holds_alternative<link_event::Message>(*event);
          step = handle_event(std::move(*event));
        }
        break;
      case 3:
        if (auto& cmd = std::get<3>(item)) step = handle_command(std::move(*cmd));
        break;
      case 4: {
        auto& changes = std::get<4>(item);
        if (!changes && changes.error().kind == base::async::BroadcastError::Kind::Closed) {
          co_await shutdown();
          co_return;
        }
        step = sync_.on_changes(std::move(changes));
        break;
      }
      case 5:
        if (!std::get<5>(item)) {
          co_await shutdown();
          co_return;
        }
        step = on_view();
        break;
      case 6:
        step = run_timed_work();
        changed = false;
        due.set(next_due_);
        break;
    }
    if (step) step = join_host_.take_failure();
    if (changed) {
      const auto recheck = base::clock::Clock::now() + recheck_delay;
      if (!next_due_ || recheck < *next_due_) {
        next_due_ = recheck;
        due.set(next_due_);
      }
    }
  }
  // A table lock was poisoned: the manager has failed while running. It closes everything as on
  // a stop, and the handle's shutdown reports the failure.
  base::log::error(targets::manager, "the connection manager failed",
                   {base::log::field("error", base::sync::text(step.error()))});
  {
    std::lock_guard lock(shared_->mutex);
    shared_->failure = step.error();
  }
  co_await shutdown();
}

void ManagerTask::start_accept_pump() {
  auto tx = std::move(*incoming_tx_);
  incoming_tx_.reset();
  accept_pump_ = base::async::spawn(
      context_.executor, std::string(targets::manager),
      [endpoint = context_.endpoint, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        while (true) {
          auto connection = co_await endpoint->accept();
          if (!connection) co_return;  // closed: the channel closes with us
          if (!tx.send(std::move(*connection))) co_return;
        }
      });
}

void ManagerTask::start_accept(std::shared_ptr<transport::Connection> connection) {
  accepting::AcceptTask task{std::move(connection), context_.own_id, context_.fingerprint,
                             context_.replica, context_.link_events};
  base::async::spawn(context_.executor, std::string(targets::manager),
                     [task = std::move(task)]() mutable -> asio::awaitable<void> {
                       auto accepting = accepting::accept_incoming(std::move(task));
                       co_await std::move(accepting);
                     });
}

Step ManagerTask::run_timed_work() {
  join_->expire_join_requests();
  discovery_.poll();
  next_due_ = dialer_.dial_members(sessions_, discovery_);
  auto earliest = [this](std::optional<base::clock::TimePoint> at) {
    if (at && (!next_due_ || *at < *next_due_)) next_due_ = at;
  };
  earliest(join_->next_expiry());
  if (discovery_.running()) earliest(base::clock::Clock::now() + discovery_poll_period);
  return {};
}

Step ManagerTask::on_view() {
  QM_TRY(sync_.drain());
  QM_TRY(sessions_.end_non_members(*context_.replica->view()));
  discovery_.refresh(*context_.replica->view());
  return {};
}

asio::awaitable<void> ManagerTask::shutdown() {
  join_->shutdown();
  (void)discovery_.set_enabled(nullptr, *context_.replica->view());
  accept_pump_.abort();
  context_.endpoint->close(close_ordinary, node_stopped_reason);
  if (auto closed = sessions_.close_all(); !closed) {
    base::log::warn(targets::manager, "could not empty the link tables",
                    {base::log::field("error", base::sync::text(closed.error()))});
  }
  base::log::info(targets::manager, "closed Mesh connections for Node shutdown");
  auto idle = base::async::within(idle_wait, context_.endpoint->wait_idle());
  auto was_idle = co_await std::move(idle);
  (void)was_idle;
}

Connections ConnectionManager::start(ManagerStart start) {
  auto [cmd_tx, cmd_rx] = base::async::channel<ManagerCommand>();
  auto [event_tx, event_rx] = base::async::channel<MeshEvent>();
  auto [copies_tx, copies_rx] =
      base::async::bounded_channel<mesh_event::Copy>(ClipboardChannels::copies_capacity);
  auto [clipboard_tx, clipboard_rx] = base::async::channel<MeshEvent>();
  auto [stop_tx, stop_rx] = base::async::channel<bool>();
  base::async::Watch<std::set<std::string>> connected(std::set<std::string>{});
  base::async::Watch<std::uint64_t> caught_up(0);
  auto links = std::make_shared<Links>();
  auto info = std::make_shared<ConnectionInfo>();
  auto shared = std::make_shared<ManagerShared>(cmd_tx);
  auto connected_rx = connected.subscribe();
  auto caught_rx = caught_up.subscribe();
  const auto executor = start.executor;
  auto state = std::make_shared<ManagerTask>(
      std::move(start),
      ManagerChannels{std::move(cmd_rx), std::move(cmd_tx), std::move(event_tx),
                      std::move(copies_tx), std::move(clipboard_tx), std::move(stop_rx), links,
                      info, std::move(connected), std::move(caught_up), shared});
  auto join_status = state->join_status();
  auto join_requests = state->join_requests();
  auto discovered = state->discovered();
  base::async::Task task =
      base::async::spawn(executor, std::string(targets::manager),
                         [state]() -> asio::awaitable<void> { co_await state->run(); });
  return Connections(std::move(shared), std::move(links), std::move(info), std::move(connected_rx),
                     std::move(caught_rx), std::move(event_rx),
                     ClipboardChannels{std::move(copies_rx), std::move(clipboard_rx)},
                     std::move(join_status), std::move(join_requests), std::move(discovered),
                     std::move(stop_tx), std::move(task));
}

}  // namespace quillmere::mesh
