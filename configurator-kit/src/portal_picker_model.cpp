// The model behind the Portal page: the picker in step with the catalogue and every change sent.

#include "quillmere/configurator_kit/portal_picker_model.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>

#include "quillmere/configurator_kit/preview_programs.hpp"
#include "quillmere/configurator_kit/store.hpp"

namespace quillmere::configurator_kit {

namespace {

constexpr std::string_view log_target = "quillmere::configurator_kit::portal_picker_model";

std::vector<std::string> slot_keys(const PickerPortal& portal) {
  std::vector<std::string> out;
  for (const auto& slot : portal.declaration.slots.items()) out.push_back(slot.key.value_or(""));
  return out;
}

const PickerPalette* palette_named(const std::vector<PickerPalette>& palettes,
                                   std::string_view name) {
  for (const auto& p : palettes) {
    if (p.name && *p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

// ---- the Node store as the model's store

std::optional<PortalCatalogueState> NodePortalStore::catalogue() const {
  return store_.slices().portal_catalogue;
}
bool NodePortalStore::connected() const { return store_.link() == NodeLink::Connected; }
asio::awaitable<std::optional<IpcFailure>> NodePortalStore::set_portal_choice_async(
    PortalChoiceMode mode, std::string portal) {
  return store_.set_portal_choice_async(mode, std::move(portal));
}
asio::awaitable<std::optional<IpcFailure>> NodePortalStore::set_favourite_async(std::string portal,
                                                                                bool favourite) {
  return store_.set_favourite_async(std::move(portal), favourite);
}
asio::awaitable<std::optional<IpcFailure>> NodePortalStore::set_portal_style_async(
    std::string portal, std::vector<std::pair<std::string, double>> values) {
  return store_.set_portal_style_async(std::move(portal), std::move(values));
}
asio::awaitable<std::optional<IpcFailure>> NodePortalStore::reset_portal_style_async(
    std::string portal) {
  return store_.reset_portal_style_async(std::move(portal));
}
asio::awaitable<std::optional<IpcFailure>> NodePortalStore::edit_palettes_async(std::string portal,
                                                                                PaletteEdit edit) {
  return store_.edit_palettes_async(std::move(portal), std::move(edit));
}
asio::awaitable<std::optional<IpcFailure>> NodePortalStore::reload_portals_async() {
  return store_.reload_portals_async();
}

// ---- the model

PortalPickerModel::PortalPickerModel(PortalStore& store, asio::any_io_executor executor,
                                     base::clock::Duration colour_delay)
    : store_(store), executor_(std::move(executor)), colour_delay_(colour_delay) {}

PortalPickerModel::~PortalPickerModel() {
  for (auto& [key, pending] : pending_) pending->superseded = true;
  for (const auto& t : sends_) t.abort();
}

const PortalPicker& PortalPickerModel::picker() {
  std::optional<PortalCatalogueState> now = store_.catalogue();
  if (!(now == seen_)) {
    seen_ = std::move(now);
    picker_ = PortalPicker(seen_);
  }
  return picker_;
}

bool PortalPickerModel::can_edit() const {
  return store_.connected() && store_.catalogue().has_value();
}

std::vector<NewerBuiltin> PortalPickerModel::newer_builtins() const {
  return PortalPicker::newer_builtins(store_.catalogue());
}

std::vector<SkippedPackage> PortalPickerModel::skipped() const {
  return PortalPicker::skipped(store_.catalogue());
}

void PortalPickerModel::on_changed(std::function<void()> handler) {
  changed_.push_back(std::move(handler));
}

void PortalPickerModel::on_drafts_changed(std::function<void(const std::string&)> handler) {
  drafts_changed_.push_back(std::move(handler));
}

void PortalPickerModel::raise_changed() {
  for (const auto& h : changed_) h();
}

void PortalPickerModel::raise_drafts_changed(const std::string& portal) {
  for (const auto& h : drafts_changed_) h(portal);
}

asio::awaitable<bool> PortalPickerModel::run_async(
    asio::awaitable<std::optional<IpcFailure>> request) {
  std::optional<IpcFailure> failure = co_await std::move(request);
  const bool same =
      failure.has_value() == failure_.has_value() && (!failure || *failure == *failure_);
  if (!same) {
    failure_ = failure;
    raise_changed();
  }
  co_return !failure.has_value();
}

asio::awaitable<void> PortalPickerModel::choose_async(std::string key) {
  const PortalChoice& choice = picker().choice();
  if (choice.portal && *choice.portal == key) co_return;
  auto sending = store_.set_portal_choice_async(choice.mode, std::move(key));
  auto running = run_async(std::move(sending));
  co_await std::move(running);
}

asio::awaitable<void> PortalPickerModel::set_mode_async(PortalChoiceMode mode) {
  const PortalPicker& current = picker();
  if (mode == current.choice().mode || current.state() != PickerState::Ready) co_return;
  auto sending = store_.set_portal_choice_async(mode, current.choice().portal.value_or(""));
  auto running = run_async(std::move(sending));
  co_await std::move(running);
}

std::vector<PickerPalette> PortalPickerModel::palettes(const PickerPortal& portal) {
  std::vector<PickerPalette> out = picker().palettes(portal);
  const auto drafts = colour_drafts_.find(portal.key.value_or(""));
  if (drafts == colour_drafts_.end()) return out;
  const std::vector<std::string> slots = slot_keys(portal);
  for (auto& palette : out) {
    const auto draft = drafts->second.find(palette.name.value_or(""));
    if (draft == drafts->second.end()) continue;
    for (std::size_t i = 0; i < slots.size() && i < palette.colors.size(); ++i) {
      if (const Colour* c = draft->second.find(slots[i])) palette.colors[i] = *c;
    }
  }
  return out;
}

void PortalPickerModel::pick(const PickerPortal& portal, std::string_view palette,
                             std::string_view slot, const Colour& colour) {
  const std::vector<PickerPalette> shown = palettes(portal);
  const PickerPalette* target = palette_named(shown, palette);
  if (!target) return;
  const std::vector<std::string> slots = slot_keys(portal);
  const auto at = std::find(slots.begin(), slots.end(), slot);
  if (at == slots.end()) return;
  const auto index = static_cast<std::size_t>(at - slots.begin());
  if (index < target->colors.size() && target->colors[index] == colour) return;

  std::vector<ColourMap::Entry> entries;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    entries.emplace_back(slots[i], i == index                  ? colour
                                   : i < target->colors.size() ? target->colors[i]
                                                               : Colour{0, 0, 0});
  }
  const ColourMap colours(std::move(entries));
  const std::string key = portal.key.value_or("");
  const std::string name(palette);
  colour_drafts_[key].insert_or_assign(name, colours);
  raise_drafts_changed(key);

  auto& pending = pending_[{key, name}];
  if (pending) {
    pending->superseded = true;
    pending->timer.cancel();
  }
  pending = std::make_shared<PendingColours>(executor_);
  std::erase_if(sends_, [](const base::async::Task& t) { return t.finished(); });
  sends_.push_back(base::async::spawn(executor_, std::string(log_target),
                                      send_colours_async(pending, key, name, colours)));
}

asio::awaitable<void> PortalPickerModel::send_colours_async(std::shared_ptr<PendingColours> pending,
                                                            std::string portal, std::string palette,
                                                            ColourMap colours) {
  pending->timer.expires_after(colour_delay_);
  auto waiting = pending->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(waiting);
  // A later pick of the same palette (or the model going away) ends this one quietly.
  if (ec || pending->superseded) co_return;
  auto sending = store_.edit_palettes_async(
      portal, PaletteEdit{PaletteEdit::SetColors{palette, std::move(colours)}});
  auto running = run_async(std::move(sending));
  const bool sent = co_await std::move(running);
  if (sent) co_return;
  const auto drafts = colour_drafts_.find(portal);
  if (drafts == colour_drafts_.end() || drafts->second.erase(palette) == 0) co_return;
  if (drafts->second.empty()) colour_drafts_.erase(drafts);
  raise_drafts_changed(portal);
}

PortalLook PortalPickerModel::look(const PickerPortal& portal, bool catalogue_only) {
  const PortalPicker& current = picker();
  const std::vector<PickerPalette> all =
      catalogue_only ? current.palettes(portal) : palettes(portal);
  std::vector<const PickerPalette*> chosen;
  if (current.random_palettes(portal)) {
    for (const auto& p : all) {
      if (!p.enabled) continue;
      chosen.push_back(&p);
      if (catalogue_only) break;
    }
  } else {
    for (const auto& p : all) {
      if (p.selected) chosen.push_back(&p);
    }
  }
  PortalLook out;
  for (const auto& s : catalogue_only ? current.style(portal) : style(portal))
    out.style.emplace_back(s.slider.key.value_or(""), s.value);
  const std::vector<std::string> slots = slot_keys(portal);
  for (const PickerPalette* p : chosen) {
    std::vector<std::pair<std::string, Colour>> colours;
    for (std::size_t i = 0; i < slots.size() && i < p->colors.size(); ++i)
      colours.emplace_back(slots[i], p->colors[i]);
    out.palettes.push_back(std::move(colours));
  }
  return out;
}

std::vector<PickerSlider> PortalPickerModel::style(const PickerPortal& portal) {
  std::vector<PickerSlider> out = picker().style(portal);
  const auto drafts = style_drafts_.find(portal.key.value_or(""));
  if (drafts == style_drafts_.end()) return out;
  for (auto& s : out) {
    const auto draft = drafts->second.find(s.slider.key.value_or(""));
    if (draft != drafts->second.end()) s.value = draft->second;
  }
  return out;
}

void PortalPickerModel::drag(std::string_view portal, std::string_view slider, double value) {
  const std::string key(portal);
  auto& drafts = style_drafts_[key];
  const auto [at, fresh] = drafts.try_emplace(std::string(slider), value);
  if (!fresh) {
    if (at->second == value) return;
    at->second = value;
  }
  raise_drafts_changed(key);
}

asio::awaitable<void> PortalPickerModel::commit_style_async(std::string portal,
                                                            std::string slider) {
  const auto drafts = style_drafts_.find(portal);
  if (drafts == style_drafts_.end()) co_return;
  const auto draft = drafts->second.find(slider);
  if (draft == drafts->second.end()) co_return;
  std::vector<std::pair<std::string, double>> values{{slider, draft->second}};
  auto sending = store_.set_portal_style_async(portal, std::move(values));
  auto running = run_async(std::move(sending));
  const bool sent = co_await std::move(running);
  if (sent) co_return;
  // The Portal's map stays, even when empty; the next settle lets it go.
  const auto now = style_drafts_.find(portal);
  if (now != style_drafts_.end()) now->second.erase(slider);
  raise_drafts_changed(portal);
}

asio::awaitable<bool> PortalPickerModel::reset_style_async(std::string portal) {
  if (style_drafts_.erase(portal) > 0) raise_drafts_changed(portal);
  auto sending = store_.reset_portal_style_async(std::move(portal));
  auto running = run_async(std::move(sending));
  co_return co_await std::move(running);
}

void PortalPickerModel::settle() {
  const PortalPicker& current = picker();
  for (auto portal = style_drafts_.begin(); portal != style_drafts_.end();) {
    const SharedMap<double>& stored = current.settings_of(portal->first).style;
    std::erase_if(portal->second, [&](const auto& draft) {
      const double* value = stored.find(draft.first);
      return value && *value == draft.second;
    });
    portal = portal->second.empty() ? style_drafts_.erase(portal) : std::next(portal);
  }
  for (auto portal = colour_drafts_.begin(); portal != colour_drafts_.end();) {
    const auto& offered = current.portals();
    const auto listed = std::find_if(offered.begin(), offered.end(), [&](const PickerPortal& p) {
      return p.key && *p.key == portal->first;
    });
    if (listed == offered.end()) {
      portal = colour_drafts_.erase(portal);
      continue;
    }
    const std::vector<PickerPalette> stored = current.palettes(*listed);
    const std::vector<std::string> slots = slot_keys(*listed);
    std::erase_if(portal->second, [&](const auto& draft) {
      const PickerPalette* palette = palette_named(stored, draft.first);
      if (!palette) return true;
      for (std::size_t i = 0; i < slots.size(); ++i) {
        const Colour* c = draft.second.find(slots[i]);
        if (!c || i >= palette->colors.size() || *c != palette->colors[i]) return false;
      }
      return true;
    });
    portal = portal->second.empty() ? colour_drafts_.erase(portal) : std::next(portal);
  }
}

asio::awaitable<void> PortalPickerModel::reload_async() {
  if (reloading_) co_return;
  failure_.reset();
  reloading_ = true;
  raise_changed();
  try {
    auto sending = store_.reload_portals_async();
    std::optional<IpcFailure> failure = co_await std::move(sending);
    failure_ = std::move(failure);
  } catch (...) {
    reloading_ = false;
    raise_changed();
    throw;
  }
  reloading_ = false;
  raise_changed();
}

// ---- subjects

double PortalSubjects::seed(std::string_view key) {
  std::uint32_t hash = 2166136261u;
  for (const char c : key) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  return static_cast<double>(hash % 10000u) / 10000.0;
}

std::shared_ptr<const PreviewSubject> PortalSubjects::subject(const PickerPortal& portal,
                                                              PortalPickerModel& model,
                                                              const PreviewPrograms& programs,
                                                              bool catalogue_only) {
  const auto program = programs.program(portal);
  if (!program) return nullptr;
  PortalLook look = model.look(portal, catalogue_only);
  auto subject = std::make_shared<PreviewSubject>();
  subject->id = PreviewProgramId::of(portal);
  subject->program = *program;
  subject->style = SharedMap<double>(std::move(look.style));
  for (auto& palette : look.palettes) subject->palettes.push_back(ColourMap(std::move(palette)));
  subject->seed = seed(portal.key.value_or(std::string()));
  return subject;
}

}  // namespace quillmere::configurator_kit
