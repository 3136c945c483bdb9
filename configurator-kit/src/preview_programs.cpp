// What the Portal preview draws and the page's cache of the programs it has asked for.

#include "quillmere/configurator_kit/preview_programs.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

#include "quillmere/configurator_kit/store.hpp"

namespace quillmere::configurator_kit {

PortalProgramBackend preview_backend() {
#if defined(_WIN32)
  return PortalProgramBackend::D3d11;
#else
  return PortalProgramBackend::Glsl;
#endif
}

std::string preview_number_text(double v) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buffer, end);
}

std::vector<float> PreviewSubject::style_rows(std::int32_t run, double scale) const {
  static const ColourMap none;
  const ColourMap* palette = &none;
  if (!palettes.empty()) {
    const auto n = static_cast<std::int64_t>(palettes.size());
    palette = &palettes[static_cast<std::size_t>(((run % n) + n) % n)];
  }
  const ColourMap* fallback = &none;
  std::span<const PortalSlider> sliders;
  std::span<const PortalSlot> slots;
  if (program.declaration) {
    const PortalDeclaration& d = *program.declaration;
    if (d.palettes.size() > 0) fallback = &d.palettes.items()[0].colors;
    sliders = d.style.items();
    slots = d.slots.items();
  }
  std::vector<Colour> colours;
  for (const PortalSlot& slot : slots) {
    const std::string key = slot.key.value_or(std::string());
    const Colour* c = palette->find(key);
    if (!c) c = fallback->find(key);
    colours.push_back(c ? *c : Colour{0, 0, 0});
  }
  return StyleBlock::rows(sliders, style, colours, scale);
}

const std::string& PreviewSubject::fingerprint() const {
  if (fingerprint_) return *fingerprint_;
  std::string s = "PreviewProgramId { Key = " + id.key.value_or(std::string()) +
                  ", Version = " + id.version.value_or(std::string()) +
                  ", Source = " + (id.source == PortalPackageSource::User ? "User" : "BuiltIn") +
                  ", Declaration = " + id.declaration + " }";
  s += "|" + preview_number_text(seed) + "|";
  std::vector<std::pair<std::string, double>> entries(style.entries().begin(),
                                                      style.entries().end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) s += ",";
    s += entries[i].first + "=" + preview_number_text(entries[i].second);
  }
  s += "|";
  for (std::size_t p = 0; p < palettes.size(); ++p) {
    if (p > 0) s += ";";
    std::vector<std::pair<std::string, Colour>> colours(palettes[p].entries().begin(),
                                                        palettes[p].entries().end());
    std::stable_sort(colours.begin(), colours.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < colours.size(); ++i) {
      if (i > 0) s += ",";
      s += colours[i].first + "=";
      for (std::size_t k = 0; k < colours[i].second.size(); ++k) {
        if (k > 0) s += ".";
        s += std::to_string(colours[i].second[k]);
      }
    }
  }
  fingerprint_ = std::move(s);
  return *fingerprint_;
}

namespace {

using IdKey = std::tuple<std::string, bool, std::string, bool, PortalPackageSource, std::string>;

IdKey key_of(const PreviewProgramId& id) {
  return {id.key.value_or(std::string()), id.key.has_value(), id.version.value_or(std::string()),
          id.version.has_value(),         id.source,          id.declaration};
}

}  // namespace

// Shared with the loads in flight, so a load that settles after the page went away touches
// nothing that is gone.
struct PreviewPrograms::Shared {
  struct Entry {
    std::shared_ptr<const PortalPreviewProgram> program;
    State state = State::Loading;
  };
  Fetch fetch;
  std::map<IdKey, Entry> entries;
  std::vector<std::function<void()>> handlers;
  bool alive = true;
};

PreviewPrograms::PreviewPrograms(NodeStore& store)
    : PreviewPrograms(Fetch([&store](std::string portal) -> asio::awaitable<PortalProgramAnswer> {
        auto asking = store.get_portal_program_async(std::move(portal));
        co_return co_await std::move(asking);
      })) {}

PreviewPrograms::PreviewPrograms(Fetch fetch) : shared_(std::make_shared<Shared>()) {
  shared_->fetch = std::move(fetch);
}

PreviewPrograms::~PreviewPrograms() {
  shared_->alive = false;
  shared_->handlers.clear();
}

std::shared_ptr<const PortalPreviewProgram> PreviewPrograms::program(
    const PickerPortal& portal) const {
  const auto it = shared_->entries.find(key_of(PreviewProgramId::of(portal)));
  if (it == shared_->entries.end() || it->second.state != State::Ready) return nullptr;
  return it->second.program;
}

std::optional<PreviewPrograms::State> PreviewPrograms::state(const PickerPortal& portal) const {
  const auto it = shared_->entries.find(key_of(PreviewProgramId::of(portal)));
  if (it == shared_->entries.end()) return std::nullopt;
  return it->second.state;
}

asio::awaitable<void> PreviewPrograms::load_async(PickerPortal portal) {
  const std::shared_ptr<Shared> shared = shared_;
  const IdKey key = key_of(PreviewProgramId::of(portal));
  if (shared->entries.contains(key)) co_return;
  shared->entries[key] = Shared::Entry{};
  auto asking = shared->fetch(portal.key.value_or(std::string()));
  PortalProgramAnswer answer = co_await std::move(asking);
  if (!shared->alive) co_return;
  if (!answer.program && answer.failure && answer.failure->code == "not_connected") {
    shared->entries.erase(key);
    co_return;
  }
  Shared::Entry& entry = shared->entries[key];
  if (answer.program && answer.program->backend == preview_backend()) {
    entry = {std::make_shared<const PortalPreviewProgram>(std::move(*answer.program)),
             State::Ready};
  } else {
    entry = {nullptr, State::Unavailable};
  }
  const auto handlers = shared->handlers;
  for (const auto& h : handlers) h();
}

void PreviewPrograms::on_changed(std::function<void()> handler) {
  shared_->handlers.push_back(std::move(handler));
}

}  // namespace quillmere::configurator_kit
