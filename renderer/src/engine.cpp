#include "quillmere/renderer/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "quillmere/base/log.hpp"

namespace quillmere::renderer {

namespace {
constexpr std::string_view log_target = "quillmere_portal::engine";
}

// ---- queue

bool MessageQueue::send(EngineMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(message));
  }
  wake_.notify_one();
  return true;
}

std::optional<EngineMessage> MessageQueue::try_receive() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  EngineMessage m = std::move(items_.front());
  items_.pop_front();
  return m;
}

void MessageQueue::wait(std::optional<Clock::time_point> until) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return !items_.empty(); };
  if (until) {
    wake_.wait_until(lock, *until, ready);
  } else {
    wake_.wait(lock, ready);
  }
}

void MessageQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
}

bool MessageQueue::receiver_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- strips

namespace strips {

namespace {
// The integer nearest to v, halves away from zero.
double nearest(double v) { return std::round(v); }
}  // namespace

std::optional<ScreenRect> strip_rect(const CrossingStrip& strip, double scale) {
  const auto& d = strip.display;
  for (double v : {d.x, d.y, d.width, d.height, strip.start, strip.end}) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  const double t = std::min({std::max(nearest(6 * scale), 1.0), d.width, d.height});
  double left = 0, top = 0, width = 0, height = 0;
  switch (strip.edge) {
    case domain::Edge::Right:
    case domain::Edge::Left:
      left = strip.edge == domain::Edge::Right ? d.x + d.width - t : d.x;
      top = std::max(strip.start, d.y);
      width = t;
      height = std::min(strip.end, d.y + d.height) - top;
      break;
    case domain::Edge::Bottom:
    case domain::Edge::Top:
      left = std::max(strip.start, d.x);
      top = strip.edge == domain::Edge::Bottom ? d.y + d.height - t : d.y;
      width = std::min(strip.end, d.x + d.width) - left;
      height = t;
      break;
  }
  const ScreenRect r{saturate_i32(nearest(left)), saturate_i32(nearest(top)),
                     saturate_i32(nearest(left + width)), saturate_i32(nearest(top + height))};
  if (r.left < r.right && r.top < r.bottom) return r;
  return std::nullopt;
}

std::optional<ScreenRect> strip_scale(WindowSystem& windows, const CrossingStrip& strip) {
  const auto& d = strip.display;
  const auto dpi =
      windows.monitor_dpi(saturate_i32(d.x + d.width / 2), saturate_i32(d.y + d.height / 2));
  const double scale = dpi ? std::max<std::uint32_t>(*dpi, 96) / 96.0 : 1.0;
  return strip_rect(strip, scale);
}

std::expected<void, EngineFailure> update(WindowSystem& windows, StripPool& pool,
                                          const std::vector<CrossingStrip>& list) {
  std::vector<ScreenRect> rects;
  for (const auto& strip : list) {
    if (auto r = strip_scale(windows, strip)) rects.push_back(*r);
  }
  while (pool.windows.size() < rects.size()) {
    auto w =
        windows.create_window(WindowKind::CrossingStrip, "Quillmere crossing preview", strip_alpha);
    if (!w) return std::unexpected(w.error());
    pool.windows.push_back(*w);
  }
  pool.states.resize(pool.windows.size());
  for (std::size_t i = 0; i < pool.windows.size(); ++i) {
    auto& state = pool.states[i];
    if (i < rects.size()) {
      const ScreenRect& r = rects[i];
      if (state.shown && state.rect == r) continue;
      auto placed =
          windows.place(pool.windows[i], {r.left, r.top, r.right - r.left, r.bottom - r.top, true});
      if (!placed) return std::unexpected(placed.error());
      state = {true, r};
    } else {
      windows.hide(pool.windows[i]);
      state.shown = false;
    }
  }
  return {};
}

}  // namespace strips

// ---- slots

namespace slots {

Assignment assign(const SlotIds& slots, const std::vector<std::uint64_t>& attempts) {
  std::vector<std::uint64_t> ids = attempts;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > 2) ids.erase(ids.begin(), ids.end() - 2);

  Assignment out{{}, slots};
  std::array<std::optional<std::size_t>, 2> placed;  // per id index
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (slots[0] == ids[i]) {
      placed[i] = 0;
    } else if (slots[1] == ids[i]) {
      placed[i] = 1;
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (placed[i]) continue;
    const auto has = [&](std::size_t slot) {
      for (std::size_t j = 0; j < ids.size(); ++j) {
        if (placed[j] == slot) return true;
      }
      return false;
    };
    std::size_t slot = 0;
    if (has(0)) {
      slot = 1;
    } else if (has(1)) {
      slot = 0;
    } else if (out.slots[1]) {
      slot = out.slots[0] && *out.slots[1] < *out.slots[0] ? 1 : 0;
    } else {
      slot = out.slots[0] ? 1 : 0;
    }
    out.slots[slot] = ids[i];
    placed[i] = slot;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) out.pairs.emplace_back(ids[i], *placed[i]);
  return out;
}

}  // namespace slots

// ---- drawing one window

namespace engine {

std::expected<void, EngineFailure> draw_window(Device& device, RenderTarget& target,
                                               std::uint32_t width, std::uint32_t height,
                                               const std::vector<DrawItem>& items) {
  if (auto r = device.begin_window(target, width, height); !r) return r;
  static constexpr StyleRow zero_row{};
  for (const auto& item : items) {
    if (item.scissor.width <= 0 || item.scissor.height <= 0) continue;
    if (item.rows.size() > max_style_rows) continue;
    if (auto r = device.write_hop(item.hop); !r) return r;
    const std::span<const StyleRow> rows =
        item.rows.empty() ? std::span<const StyleRow>(&zero_row, 1) : std::span(item.rows);
    if (auto r = device.write_style(rows); !r) return r;
    device.set_scissor(item.scissor);
    device.draw(*item.shader);
  }
  return {};
}

}  // namespace engine

// ---- engine

Engine::Engine(Device& device, WindowSystem& windows, EngineOptions options, Clock::time_point now)
    : device_(device), windows_(windows), options_(std::move(options)), last_draw_(now) {}

std::expected<std::unique_ptr<Engine>, EngineFailure> Engine::start(Device& device,
                                                                    WindowSystem& windows,
                                                                    EngineOptions options,
                                                                    Clock::time_point now) {
  std::unique_ptr<Engine> engine(new Engine(device, windows, std::move(options), now));
  if (auto r = engine->sync(windows.monitors()); !r) return std::unexpected(r.error());
  return engine;
}

Engine::~Engine() {
  for (WindowId w : strips_.windows) windows_.destroy_window(w);
  for (auto& record : displays_) {
    for (auto& w : record.windows) tear_down(w);
  }
}

void Engine::tear_down(SlotWindow& w) {
  if (w.window != 0) windows_.destroy_window(w.window);
  w.window = 0;
  w.target.reset();
}

std::expected<SlotWindow, EngineFailure> Engine::create_incoming() {
  auto id = windows_.create_window(WindowKind::IncomingPortal, "Quillmere incoming portal", 255);
  if (!id) return std::unexpected(id.error());
  SlotWindow w;
  w.window = *id;
  auto target = device_.create_target();
  if (!target) {
    windows_.destroy_window(*id);
    return std::unexpected(target.error());
  }
  w.target = std::move(*target);
  // A composed window shows the swap chain that is then drawn into; where that cannot be had the
  // window is drawn into the target's own texture, so nothing of the engine depends on it.
  if (windows_.composed(*id)) {
    auto content = device_.compose(*w.target);
    auto shown = content ? windows_.set_content(*id, *content)
                         : std::expected<void, EngineFailure>(std::unexpected(content.error()));
    if (shown) {
      w.composed = true;
    } else {
      if (!said_no_swap_chain_) {
        said_no_swap_chain_ = true;
        base::log::warn(log_target, texts::no_swap_chain,
                        {base::log::field("error", shown.error().text),
                         base::log::field("code", fmt::format("0x{:08X}", shown.error().code))});
      }
      auto own = device_.create_target();
      if (!own) {
        windows_.destroy_window(*id);
        return std::unexpected(own.error());
      }
      w.target = std::move(*own);
    }
  }
  return w;
}

std::expected<void, EngineFailure> Engine::sync(const std::vector<ScreenRect>& rects) {
  std::vector<DisplayRecord> kept;
  for (auto& record : displays_) {
    if (std::find(rects.begin(), rects.end(), record.rect) != rects.end()) {
      kept.push_back(std::move(record));
    } else {
      for (auto& w : record.windows) tear_down(w);
    }
  }
  displays_ = std::move(kept);
  for (const auto& rect : rects) {
    if (std::any_of(displays_.begin(), displays_.end(),
                    [&](const DisplayRecord& r) { return r.rect == rect; })) {
      continue;
    }
    DisplayRecord record;
    record.rect = rect;
    for (auto& w : record.windows) {
      auto made = create_incoming();
      if (!made) {
        for (auto& done : record.windows) tear_down(done);
        return std::unexpected(made.error());
      }
      w = std::move(*made);
    }
    displays_.push_back(std::move(record));
  }
  return {};
}

std::expected<void, EngineEnd> Engine::program(const PortalProgram& program) {
  if (auto it = programs_.find(program.key);
      it != programs_.end() && it->second.revision == program.revision) {
    return {};
  }
  auto shader = device_.create_shader(program.code);
  if (!shader || !*shader) {
    const std::string why = shader ? "no shader" : shader.error();
    programs_[program.key] = ProgramEntry{program.style_units, program.revision, nullptr};
    if (!options_.program_failed) {
      return std::unexpected(EngineEnd{program.revision, {0, "the program does not load: " + why}});
    }
    base::log::warn(log_target, "a Portal program does not load",
                    {base::log::field("portal", program.key), base::log::field("error", why)});
    options_.program_failed(
        PortalFailure{program.key, program.revision, "the program does not load: " + why});
    return {};
  }
  // Replacing the entry releases the old shader.
  programs_[program.key] = ProgramEntry{program.style_units, program.revision, std::move(*shader)};
  return {};
}

std::expected<void, EngineFailure> Engine::crossings(const std::vector<CrossingStrip>& list) {
  return strips::update(windows_, strips_, list);
}

void Engine::hide(SlotWindow& w) {
  windows_.hide(w.window);
  w.placed = false;
}

void Engine::hide_all() {
  for (auto& record : displays_) {
    for (auto& w : record.windows) hide(w);
  }
  shown_ = false;
}

void Engine::hide_if_idle(Clock::time_point now) {
  if (shown_ && now - last_draw_ > options_.hide_after) hide_all();
}

std::optional<Clock::time_point> Engine::deadline() const {
  if (!shown_) return std::nullopt;
  return last_draw_ + options_.hide_after;
}

std::expected<void, EngineFailure> Engine::present(SlotWindow& w, const ScreenRect& display,
                                                   const PixelRect& rect,
                                                   const std::vector<DrawItem>& items) {
  const auto width = static_cast<std::uint32_t>(std::clamp<std::int64_t>(rect.width, 1, 1 << 24));
  const auto height = static_cast<std::uint32_t>(std::clamp<std::int64_t>(rect.height, 1, 1 << 24));
  if (width != w.buffer_width || height != w.buffer_height) {
    if (auto r = device_.resize(*w.target, width, height); !r) return r;
    w.buffer_width = width;
    w.buffer_height = height;
  }
  if (auto r = engine::draw_window(device_, *w.target, width, height, items); !r) return r;
  const std::int32_t x = saturate_i32(static_cast<double>(display.left) + rect.x);
  const std::int32_t y = saturate_i32(static_cast<double>(display.top) + rect.y);
  const auto iw = static_cast<std::int32_t>(width);
  const auto ih = static_cast<std::int32_t>(height);
  const bool same = w.placed && x == w.x && y == w.y && iw == w.width && ih == w.height;
  // The window goes to the top of the topmost band either way.
  if (auto r = windows_.place(w.window, {x, y, iw, ih, !same}); !r) return r;
  w.placed = true;
  w.x = x;
  w.y = y;
  w.width = iw;
  w.height = ih;
  if (auto r = device_.present(*w.target); !r) return r;
  if (w.composed) return windows_.commit(w.window);
  if (windows_.shows_images(w.window)) {
    // Without composition the frame reaches the screen as an image of the target.
    auto image = device_.read_back(*w.target);
    auto shown = image ? windows_.show_image(w.window, x, y, *image)
                       : std::expected<void, EngineFailure>(std::unexpected(image.error()));
    if (!shown) {
      if (!std::exchange(said_frame_not_shown_, true)) {
        base::log::warn(log_target, texts::frame_not_shown,
                        {base::log::field("error", shown.error().text),
                         base::log::field("code", fmt::format("0x{:08X}", shown.error().code))});
      }
    } else if (options_.frame_shown) {
      options_.frame_shown(w.window, x, y, *image);
    }
  }
  return {};
}

// The layers of one display rectangle.
struct Engine::LayerGroup {
  ScreenRect rect;
  std::vector<const protocol::portal_messages::PortalLayer*> layers;
};

std::expected<void, EngineFailure> Engine::draw(
    const std::vector<protocol::portal_messages::PortalLayer>& layers, Clock::time_point now) {
  last_draw_ = now;
  std::vector<LayerGroup> groups;
  if (auto r = group_layers(layers, groups); !r) return r;

  std::vector<ScreenRect> rects = windows_.monitors();
  for (const auto& g : groups) rects.push_back(g.rect);
  if (auto r = sync(rects); !r) return r;

  for (auto& record : displays_) {
    const bool has = std::any_of(groups.begin(), groups.end(),
                                 [&](const LayerGroup& g) { return g.rect == record.rect; });
    if (!has) {
      for (auto& w : record.windows) hide(w);
    }
  }

  for (const auto& group : groups)
    if (auto r = draw_group(group); !r) return r;
  shown_ = !groups.empty();
  raise_strips();
  return {};
}

std::expected<void, EngineFailure> Engine::group_layers(
    const std::vector<protocol::portal_messages::PortalLayer>& layers,
    std::vector<LayerGroup>& groups) {
  // Group by display rectangle, only layers whose program has a shader.
  std::optional<ScreenRect> primary;
  for (const auto& layer : layers) {
    auto entry = programs_.find(layer.portal);
    if (entry == programs_.end() || !entry->second.shader) continue;
    ScreenRect rect;
    const auto& sys = layer.screen.system;
    const bool usable = sys && std::isfinite(sys->bounds.x) && std::isfinite(sys->bounds.y) &&
                        std::isfinite(sys->bounds.width) && std::isfinite(sys->bounds.height) &&
                        sys->bounds.width >= 1 && sys->bounds.height >= 1;
    if (usable) {
      const auto& b = sys->bounds;
      rect = {saturate_i32(b.x), saturate_i32(b.y), saturate_i32(b.x + b.width),
              saturate_i32(b.y + b.height)};
    } else {
      if (!primary) {
        auto p = windows_.primary_monitor();
        if (!p) return std::unexpected(p.error());
        primary = *p;
      }
      rect = *primary;
    }
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const LayerGroup& group) { return group.rect == rect; });
    if (g == groups.end()) {
      groups.push_back({rect, {}});
      g = groups.end() - 1;
    }
    g->layers.push_back(&layer);
  }
  return {};
}

std::expected<void, EngineFailure> Engine::draw_group(const LayerGroup& group) {
  auto record = std::find_if(displays_.begin(), displays_.end(),
                             [&](const DisplayRecord& r) { return r.rect == group.rect; });
  std::vector<std::uint64_t> ids;
  for (const auto* l : group.layers) ids.push_back(l->attempt);
  auto assignment = slots::assign(record->slots, ids);
  record->slots = assignment.slots;
  std::array<bool, 2> drawn{false, false};
  for (const auto& [attempt, slot] : assignment.pairs) {
    const auto* layer = *std::find_if(group.layers.begin(), group.layers.end(),
                                      [&](const auto* l) { return l->attempt == attempt; });
    const auto entry = programs_.find(layer->portal);
    if (entry == programs_.end() || !entry->second.shader ||
        layer->style.size() != entry->second.style_units.size()) {
      continue;
    }
    SlotWindow& w = record->windows[slot];
    if (!w.dpi_cached || w.dpi_rect != group.rect) {
      if (auto r = windows_.move(w.window, group.rect.left, group.rect.top, 1, 1); !r) return r;
      w.dpi = windows_.window_dpi(w.window);
      w.dpi_cached = true;
      w.dpi_rect = group.rect;
      w.placed = false;
    }
    const double scale = std::max<std::uint32_t>(w.dpi, 96) / 96.0;
    const double width = (static_cast<double>(group.rect.right) - group.rect.left) / scale;
    const double height = (static_cast<double>(group.rect.bottom) - group.rect.top) / scale;
    const auto geometry = slots::layer_geometry(*layer, width, height, scale);
    if (!geometry) continue;
    DrawItem item{entry->second.shader, geometry->hop,
                  style_block::build(entry->second.style_units, layer->style, layer->colors, scale),
                  geometry->scissor};
    if (auto r = present(w, group.rect, geometry->window, {item}); !r) return r;
    drawn[slot] = true;
  }
  for (std::size_t s = 0; s < 2; ++s) {
    if (!drawn[s]) hide(record->windows[s]);
  }
  return {};
}

void Engine::raise_strips() {
  // Strips stay above the Portal windows.
  for (std::size_t i = 0; i < strips_.windows.size(); ++i) {
    const auto& st = strips_.states[i];
    if (!st.shown) continue;
    (void)windows_.place(strips_.windows[i],
                         {st.rect.left, st.rect.top, st.rect.right - st.rect.left,
                          st.rect.bottom - st.rect.top, true});
  }
}

std::expected<bool, EngineEnd> Engine::pass(MessageQueue& queue, Clock::time_point now) {
  const auto fail = [](EngineFailure f) { return std::unexpected(EngineEnd{std::nullopt, f}); };
  std::optional<std::vector<protocol::portal_messages::PortalLayer>> pending;
  while (auto item = queue.try_receive()) {
    if (std::holds_alternative<Stop>(*item)) return false;
    auto& message = std::get<PortalMessage>(*item).value;
    if (auto* p = std::get_if<PortalProgram>(&message)) {
      if (auto r = program(*p); !r) return std::unexpected(r.error());
    } else if (auto* layers =
                   std::get_if<std::vector<protocol::portal_messages::PortalLayer>>(&message)) {
      pending = std::move(*layers);
    } else if (auto* list = std::get_if<std::vector<CrossingStrip>>(&message)) {
      if (auto r = crossings(*list); !r) return fail(r.error());
    }
  }
  if (pending) {
    if (auto r = draw(*pending, now); !r) return fail(r.error());
  } else {
    hide_if_idle(now);
  }
  return true;
}

namespace engine {

std::expected<void, EngineEnd> run(Engine& engine, WindowSystem& windows, MessageQueue& queue) {
  for (;;) {
    if (windows.take_quit()) return {};
    auto more = engine.pass(queue, Clock::now());
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    // A started millisecond counts as a whole one, so the wake-up is never early.
    queue.wait(engine.deadline().transform(
        [](Clock::time_point t) { return t + std::chrono::milliseconds(1); }));
  }
}

}  // namespace engine

}  // namespace quillmere::renderer
