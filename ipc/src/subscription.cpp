#include "quillmere/ipc/subscription.hpp"

#include <asio/this_coro.hpp>
#include <atomic>

#include "executor.hpp"
#include "quillmere/base/async/select.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/json_write.hpp"

namespace quillmere::ipc {

namespace subscription {
namespace {

std::string written(const IpcEvent& event) {
  base::json::JsonWriter w(base::json::JsonWriter::Form::Compact);
  payload::write_json(w, event);
  return w.take();
}

asio::awaitable<bool> push(base::async::BoundedSender<NodeFrame>& replies, const IpcEvent& event) {
  auto sending = replies.send(NodeFrame::event(event));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

// One part as last pushed, with its written form once it has been needed.
struct Sent {
  IpcEvent event;
  std::optional<std::string> text;

  // Whether the subscriber already has `next`; when not, `next` becomes the part, its written
  // form kept for the next comparison.
  bool take_if_changed(IpcEvent& next) {
    if (event == next) return false;
    if (!text) text = written(event);
    std::string next_text = written(next);
    if (next_text == *text) return false;
    event = std::move(next);
    text = std::move(next_text);
    return true;
  }
};

}  // namespace

asio::awaitable<void> run(std::shared_ptr<server::PipeService> service,
                          std::shared_ptr<elevation::GrantCell> cell,
                          base::async::BoundedSender<NodeFrame> replies) {
  auto changes = service->watch_changes();
  // A service without marks: its change notification alone wakes, for every part.
  base::async::Watch<server::PartMarks> unmarked{server::PartMarks{}};
  auto marks = service->watch_marks().value_or(unmarked.subscribe());
  auto grants = elevation::watch_grant(*cell);
  const auto executor = co_await asio::this_coro::executor;
  base::async::Interval tick(executor, check_period);

  server::PartMarks seen = marks.get();
  auto collecting = service->collect_snapshot();
  server::Snapshot first = co_await std::move(collecting);
  std::uint64_t last_generation = first.catalogue_generation;
  std::vector<Sent> last;
  for (auto& event : first.events) last.push_back(Sent{std::move(event), std::nullopt});
  IpcEvent last_elevation = payload::Elevation{elevation::is_elevated(*cell)};
  for (const auto& part : last) {
    auto pushed = co_await push(replies, part.event);
    if (!pushed) co_return;
  }
  auto pushed_elevation = co_await push(replies, last_elevation);
  if (!pushed_elevation) co_return;

  for (;;) {
    auto woke = co_await base::async::select(changes, marks, grants, tick);
    if (woke.index() == 0 && !std::get<0>(woke)) co_return;
    if (woke.index() == 1 && !std::get<1>(woke)) co_return;
    if (woke.index() == 2 && !std::get<2>(woke)) co_return;

    IpcEvent elevated = payload::Elevation{elevation::is_elevated(*cell)};
    if (elevated != last_elevation) {
      last_elevation = elevated;
      auto pushed = co_await push(replies, elevated);
      if (!pushed) co_return;
    }
    // Woken by requests: only the parts they marked. Any other wake compares every part; the
    // marks read before the parts are, so that a request marking after this is not lost.
    server::Parts which = server::Parts::all();
    if (woke.index() == 1) {
      const server::PartMarks& now = *std::get<1>(woke);
      which = now.since(seen);
      seen = now;
    } else {
      seen = marks.get();
    }
    if (which.empty()) continue;
    auto gathering = service->collect_parts(which);
    server::PartialSnapshot next = co_await std::move(gathering);
    for (std::size_t i = 0; i < last.size() && i < next.events.size(); ++i) {
      if (!next.events[i]) continue;
      IpcEvent& event = *next.events[i];
      const bool reloaded = std::holds_alternative<payload::PortalCatalogue>(event) &&
                            next.catalogue_generation &&
                            *next.catalogue_generation != last_generation;
      const bool changed = last[i].take_if_changed(event);
      if (!changed && !reloaded) continue;
      if (!changed) last[i] = Sent{std::move(event), std::nullopt};
      auto pushed = co_await push(replies, last[i].event);
      if (!pushed) co_return;
    }
    if (next.catalogue_generation) last_generation = *next.catalogue_generation;
  }
}

}  // namespace subscription

namespace crossing_preview {
namespace {

constexpr std::string_view target = "quillmere_core::ipc::server::crossing_preview";
std::atomic<std::uint64_t> next_owner{1};

}  // namespace

PreviewSender start(const asio::any_io_executor& ex, std::shared_ptr<server::PipeService> service) {
  const std::uint64_t owner = next_owner.fetch_add(1);
  auto [sender, receiver] = base::async::channel<std::optional<CrossingPreview>>();
  base::async::spawn(detail::task_executor(ex), std::string(target),
                     run(std::move(receiver), std::move(service), owner));
  return std::move(sender);
}

asio::awaitable<void> run(base::async::Receiver<std::optional<CrossingPreview>> previews,
                          std::shared_ptr<server::PipeService> service, std::uint64_t owner) {
  bool showing = false;
  for (;;) {
    auto item = co_await previews.recv();
    if (!item) break;
    showing = item->has_value();
    auto forwarding = service->forward_crossing_preview(owner, std::move(*item));
    co_await std::move(forwarding);
  }
  if (showing) {
    auto clearing = service->forward_crossing_preview(owner, std::nullopt);
    co_await std::move(clearing);
  }
}

}  // namespace crossing_preview

}  // namespace quillmere::ipc
