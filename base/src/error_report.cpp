#include "quillmere/base/error_report.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "quillmere/base/https_post.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/base/random.hpp"

namespace quillmere::base::error_report {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool lower_hex(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The failure as the one value of an "exception" member.
void write_exception(json::JsonWriter& w, const Failure& failure) {
  w.key("exception");
  w.begin_object();
  w.key("values");
  w.begin_array();
  w.begin_object();
  w.key("type");
  w.string(failure.type);
  w.key("value");
  w.string(failure.value);
  w.key("mechanism");
  w.begin_object();
  w.key("type");
  w.string(failure.mechanism);
  w.key("handled");
  w.boolean(failure.handled);
  w.end_object();
  w.end_object();
  w.end_array();
  w.end_object();
}

// An object of one text member under `name`, left out when there is no text.
void write_one(json::JsonWriter& w, std::string_view name, std::string_view key,
               const std::optional<std::string>& text) {
  if (!text) return;
  w.key(name);
  w.begin_object();
  w.key(key);
  w.string(*text);
  w.end_object();
}

void write_breadcrumbs(json::JsonWriter& w, const std::vector<std::string>& breadcrumbs) {
  if (breadcrumbs.empty()) return;
  w.key("breadcrumbs");
  w.begin_array();
  for (const auto& b : breadcrumbs) {
    w.begin_object();
    w.key("message");
    w.string(b);
    w.end_object();
  }
  w.end_array();
}

void write_map(json::JsonWriter& w, std::string_view name,
               const std::map<std::string, std::string>& values) {
  if (values.empty()) return;
  w.key(name);
  w.begin_object();
  for (const auto& [k, v] : values) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
}

void write_debug_images(json::JsonWriter& w, const std::vector<DebugImage>& images) {
  if (images.empty()) return;
  w.key("debug_meta");
  w.begin_object();
  w.key("images");
  w.begin_array();
  for (const auto& image : images) {
    w.begin_object();
    w.key("type");
    w.string("pe");
    w.key("code_file");
    w.string(image.code_file);
    w.key("debug_file");
    w.string(image.debug_file);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

std::string event_json(const Event& e, std::string_view release) {
  json::JsonWriter w(json::JsonWriter::Form::Compact);
  w.begin_object();
  w.key("event_id");
  w.string(e.event_id);
  w.key("timestamp");
  w.string(e.timestamp);
  w.key("platform");
  w.string("native");
  w.key("level");
  w.string(e.level);
  w.key("release");
  w.string(release);
  w.key("message");
  w.begin_object();
  w.key("formatted");
  w.string(e.message);
  w.end_object();
  if (e.failure) write_exception(w, *e.failure);
  if (e.server_name) {
    w.key("server_name");
    w.string(*e.server_name);
  }
  write_one(w, "user", "id", e.user);
  write_one(w, "request", "url", e.request);
  write_breadcrumbs(w, e.breadcrumbs);
  write_map(w, "extra", e.extra);
  write_map(w, "tags", e.tags);
  write_debug_images(w, e.debug_images);
  w.end_object();
  return w.take();
}

}  // namespace

Event make_event(std::string_view level, std::string_view message) {
  Event e;
  e.event_id = base::random::hex_token128();
  e.timestamp = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", fmt::gmtime(std::time(nullptr)));
  e.level = std::string(level);
  e.message = std::string(message);
  return e;
}

std::optional<Dsn> Dsn::parse(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  Dsn d;
  d.scheme = std::string(text.substr(0, scheme_end));
  // Only https: a report never travels in the clear.
  if (d.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(scheme_end + 3);
  const auto at = rest.find('@');
  const auto slash = rest.rfind('/');
  if (at == std::string_view::npos || slash == std::string_view::npos || slash < at)
    return std::nullopt;
  d.public_key = std::string(rest.substr(0, at));
  d.host = std::string(rest.substr(at + 1, slash - at - 1));
  d.project_id = std::string(rest.substr(slash + 1));
  if (!lower_hex(d.public_key) || d.host.empty() || d.host.find('/') != std::string::npos ||
      !all_digits(d.project_id))
    return std::nullopt;
  return d;
}

std::string Dsn::envelope_address() const {
  return fmt::format("{}://{}/api/{}/envelope/", scheme, host, project_id);
}

std::string Dsn::auth_header(std::string_view client_version) const {
  return fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client=quillmere/{}",
                     public_key, client_version);
}

std::string envelope(const Event& event, const Dsn& dsn, std::string_view release) {
  const std::string payload = event_json(event, release);
  json::JsonWriter head(json::JsonWriter::Form::Compact);
  head.begin_object();
  head.key("event_id");
  head.string(event.event_id);
  head.key("dsn");
  head.string(fmt::format("{}://{}@{}/{}", dsn.scheme, dsn.public_key, dsn.host, dsn.project_id));
  head.end_object();
  json::JsonWriter item(json::JsonWriter::Form::Compact);
  item.begin_object();
  item.key("type");
  item.string("event");
  item.key("length");
  item.u64(payload.size());
  item.end_object();
  return fmt::format("{}\n{}\n{}\n", head.take(), item.take(), payload);
}

// ---- the client

struct Client::State {
  ClientSettings settings;
  std::optional<Dsn> dsn;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> queue;
  std::size_t in_flight = 0;
  bool stopping = false;
  std::thread sender;

  void send(const std::string& body) {
    https::PostRequest request;
    request.address = dsn->envelope_address();
    request.headers = {"X-Sentry-Auth: " + dsn->auth_header(settings.release),
                       "Content-Type: application/x-sentry-envelope"};
    request.body = {std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())};
    request.timeout = settings.timeout;
    request.trusted_roots = settings.trusted_roots;
    // A failed send is given up: nothing here may log, and the event is not worth a retry loop.
    (void)https::post(request);
  }

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      Event event = std::move(queue.front());
      queue.pop_front();
      // Counted before the lock is let go, so that flush() also waits for this send; the filter
      // and the send run without it, so capture() never waits behind a slow network.
      ++in_flight;
      lock.unlock();
      // The filter runs here, just before the event would leave, so that it decides with what
      // holds then (consent withdrawn, or the client closed, after the event was captured).
      std::optional<Event> kept =
          settings.before_send ? settings.before_send(std::move(event)) : std::move(event);
      if (kept) send(envelope(*kept, *dsn, settings.release));
      lock.lock();
      --in_flight;
      changed.notify_all();
    }
  }
};

Client::Client(ClientSettings settings) : state_(std::make_shared<State>()) {
  state_->dsn = Dsn::parse(settings.dsn);
  state_->settings = std::move(settings);
  if (state_->dsn) state_->sender = std::thread([s = state_] { s->run(); });
}

Client::~Client() {
  // Two seconds for what is queued: a closing program should not hang on an unreachable server.
  flush(std::chrono::seconds(2));
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->queue.clear();
  }
  state_->changed.notify_all();
  // A send stuck past the flush limit is left to finish on its own.
  if (state_->sender.joinable()) state_->sender.detach();
}

void Client::capture(Event event) {
  if (!state_->dsn) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->queue.push_back(std::move(event));
  }
  state_->changed.notify_all();
}

bool Client::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit,
                                  [&] { return state_->queue.empty() && state_->in_flight == 0; });
}

}  // namespace quillmere::base::error_report
