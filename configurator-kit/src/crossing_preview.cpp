// Turns the canvas's stream of wanted crossing previews into a calm stream of requests.

#include "quillmere/configurator_kit/crossing_preview.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <system_error>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/run_on.hpp"
#include "quillmere/configurator_kit/store.hpp"

namespace quillmere::configurator_kit {

namespace {

constexpr const char* log_target = "quillmere::configurator_kit::crossing_preview";

using Entry = std::optional<CrossingPreviewRequest>;

bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_number(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_number(*a, *b);
}

bool same_size(const std::optional<SizeMm>& a, const std::optional<SizeMm>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (same_number(a->width, b->width) && same_number(a->height, b->height));
}

bool same_rect(const std::optional<DesktopRect>& a, const std::optional<DesktopRect>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (same_number(a->x, b->x) && same_number(a->y, b->y) &&
                same_number(a->width, b->width) && same_number(a->height, b->height));
}

bool same_system(const std::optional<SystemDisplay>& a, const std::optional<SystemDisplay>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (!same_rect(a->bounds, b->bounds) || a->primary != b->primary) return false;
  if (a->members.has_value() != b->members.has_value()) return false;
  const auto am = a->members.items();
  const auto bm = b->members.items();
  if (am.size() != bm.size()) return false;
  for (std::size_t i = 0; i < am.size(); ++i) {
    if (am[i].id != bm[i].id || am[i].name != bm[i].name) return false;
  }
  return true;
}

asio::awaitable<std::optional<IpcFailure>> send_through(NodeStore* store,
                                                        asio::any_io_executor executor,
                                                        Entry preview) {
  auto sending =
      base::async::run_on(executor, store->set_crossing_preview_async(std::move(preview)));
  co_return co_await std::move(sending);
}

}  // namespace

bool CrossingPreviews::same_screen(const Screen& a, const Screen& b) {
  if (&a == &b) return true;
  return a.id == b.id && a.node_id == b.node_id && same_number(a.x, b.x) && same_number(a.y, b.y) &&
         same_number(a.width, b.width) && same_number(a.height, b.height) &&
         a.pixel_width == b.pixel_width && a.pixel_height == b.pixel_height &&
         same_number(a.scale_factor, b.scale_factor) &&
         same_size(a.reported_size, b.reported_size) && same_size(a.manual_size, b.manual_size) &&
         a.size_source == b.size_source && same_system(a.system, b.system);
}

bool CrossingPreviews::same(const std::optional<CrossingPreviewRequest>& a,
                            const std::optional<CrossingPreviewRequest>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->screen != b->screen || a->revision != b->revision) return false;
  if (a->screens.size() != b->screens.size()) return false;
  for (std::size_t i = 0; i < a->screens.size(); ++i) {
    if (!same_screen(a->screens[i], b->screens[i])) return false;
  }
  return true;
}

std::optional<CrossingPreviewRequest> CrossingPreviews::drawn(
    const std::optional<ArrangementSelection>& selection, const ArrangementLayout* layout,
    bool may_show) {
  if (!may_show || !selection || !selection->screen_id || !layout) return std::nullopt;
  const auto& id = *selection->screen_id;
  for (const auto& s : layout->active_screens()) {
    if (s.id == id) return CrossingPreviewRequest{id, layout->revision(), layout->active_screens()};
  }
  return std::nullopt;
}

// ---- the publisher

// Everything the background tasks touch; they hold it, so it outlives the publisher's handle.
struct CrossingPreviewPublisher::Shared : std::enable_shared_from_this<Shared> {
  asio::any_io_executor executor;
  CrossingPreviewSender send;
  base::clock::Duration spacing{};
  base::clock::Duration renewal{};

  std::mutex lock;
  Entry wanted;
  bool scheduled = false;
  bool disposed = false;
  std::optional<base::clock::TimePoint> last_sent;
  // Each transmission starts a new renewal loop; an older loop sees its generation gone and ends.
  std::uint64_t renewal_generation = 0;
  base::async::Task renewal_task;
  std::vector<base::async::Task> waits;
  base::async::Task sender_task;
  std::optional<base::async::Sender<Entry>> queue;

  void show(Entry request);
  void transmit();
  void dispose();
  bool finished();
  static asio::awaitable<void> wait_then_transmit(std::shared_ptr<Shared> self,
                                                  base::clock::Duration delay);
  static asio::awaitable<void> renew_async(std::shared_ptr<Shared> self, std::uint64_t generation);
  static asio::awaitable<void> send_async(std::shared_ptr<Shared> self,
                                          base::async::Receiver<Entry> entries);
};

void CrossingPreviewPublisher::Shared::show(Entry request) {
  std::lock_guard guard(lock);
  if (disposed || CrossingPreviews::same(request, wanted)) return;
  wanted = std::move(request);
  // A waiting transmission sends whatever is wanted when it runs.
  if (scheduled) return;
  scheduled = true;
  base::clock::Duration delay{0};
  if (last_sent) {
    delay = std::max(base::clock::Duration{0}, *last_sent + spacing - base::clock::Clock::now());
  }
  std::erase_if(waits, [](const base::async::Task& t) { return t.finished(); });
  waits.push_back(
      base::async::spawn(executor, log_target, wait_then_transmit(shared_from_this(), delay)));
}

asio::awaitable<void> CrossingPreviewPublisher::Shared::wait_then_transmit(
    std::shared_ptr<Shared> self, base::clock::Duration delay) {
  if (delay > base::clock::Duration{0}) {
    base::clock::Timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    // An abort (the publisher stopping) ends the task here without transmitting.
    co_await timer.async_wait(asio::use_awaitable);
  }
  self->transmit();
}

void CrossingPreviewPublisher::Shared::transmit() {
  std::lock_guard guard(lock);
  scheduled = false;
  if (disposed) return;
  last_sent = base::clock::Clock::now();
  ++renewal_generation;
  renewal_task.abort();
  renewal_task = {};
  if (queue) (void)queue->send(wanted);
  if (wanted) {
    renewal_task = base::async::spawn(executor, log_target,
                                      renew_async(shared_from_this(), renewal_generation));
  }
}

asio::awaitable<void> CrossingPreviewPublisher::Shared::renew_async(std::shared_ptr<Shared> self,
                                                                    std::uint64_t generation) {
  base::clock::Timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(self->renewal);
    co_await timer.async_wait(asio::use_awaitable);
    std::lock_guard guard(self->lock);
    if (self->disposed || !self->wanted || generation != self->renewal_generation) co_return;
    self->last_sent = base::clock::Clock::now();
    if (self->queue) (void)self->queue->send(self->wanted);
  }
}

asio::awaitable<void> CrossingPreviewPublisher::Shared::send_async(
    std::shared_ptr<Shared> self, base::async::Receiver<Entry> entries) {
  for (;;) {
    auto entry = co_await entries.recv();
    if (!entry) co_return;  // closed by dispose
    {
      std::lock_guard guard(self->lock);
      if (self->disposed) co_return;
    }
    try {
      auto sending = self->send(std::move(*entry));
      auto failure = co_await std::move(sending);
      // A refused preview is neither shown nor retried: the next change or renewal sends anew.
      (void)failure;
    } catch (const std::system_error&) {
      // A lost pipe or a cancelled send: go on with the next entry.
    }
  }
}

void CrossingPreviewPublisher::Shared::dispose() {
  std::lock_guard guard(lock);
  if (disposed) return;
  disposed = true;
  renewal_task.abort();
  queue.reset();  // completes the queue
  for (auto& w : waits) w.abort();
  sender_task.abort();
}

bool CrossingPreviewPublisher::Shared::finished() {
  std::lock_guard guard(lock);
  auto done = [](const base::async::Task& t) { return !t.valid() || t.finished(); };
  if (!done(renewal_task) || !done(sender_task)) return false;
  return std::all_of(waits.begin(), waits.end(), done);
}

CrossingPreviewPublisher::CrossingPreviewPublisher(CrossingPreviewSender send,
                                                   base::clock::Duration spacing,
                                                   base::clock::Duration renewal)
    : own_io_(std::make_unique<asio::io_context>(1)), shared_(std::make_shared<Shared>()) {
  shared_->send = std::move(send);
  shared_->spacing = spacing;
  shared_->renewal = renewal;
  start(own_io_->get_executor());
  thread_ = std::thread([io = own_io_.get()] {
    auto work = asio::make_work_guard(*io);
    io->run();
  });
}

CrossingPreviewPublisher::CrossingPreviewPublisher(asio::any_io_executor executor,
                                                   CrossingPreviewSender send,
                                                   base::clock::Duration spacing,
                                                   base::clock::Duration renewal)
    : shared_(std::make_shared<Shared>()) {
  shared_->send = std::move(send);
  shared_->spacing = spacing;
  shared_->renewal = renewal;
  start(std::move(executor));
}

void CrossingPreviewPublisher::start(asio::any_io_executor executor) {
  auto [in, out] = base::async::channel<Entry>();
  shared_->executor = executor;
  shared_->queue.emplace(std::move(in));
  shared_->sender_task =
      base::async::spawn(executor, log_target, Shared::send_async(shared_, std::move(out)));
}

CrossingPreviewPublisher::~CrossingPreviewPublisher() {
  dispose();
  if (!own_io_) return;
  // A send in flight on the store's executor is given a moment to come back before the thread
  // ends; frames still waiting then go with the io_context.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!shared_->finished() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  own_io_->stop();
  thread_.join();
}

CrossingPreviewSender CrossingPreviewPublisher::through(NodeStore& store,
                                                        asio::any_io_executor store_executor) {
  return [store = &store, store_executor](Entry preview) {
    return send_through(store, store_executor, std::move(preview));
  };
}

void CrossingPreviewPublisher::show(std::optional<CrossingPreviewRequest> request) {
  shared_->show(std::move(request));
}

void CrossingPreviewPublisher::dispose() { shared_->dispose(); }

}  // namespace quillmere::configurator_kit
