#pragma once
// The one model behind the Portal page: the picker kept in step with the Node's catalogue, every
// request that changes the Group's Portal choice or a Portal's customisation, and the values the
// user has just changed, shown at once before the service confirms them: slider values while
// dragged and after release, and a palette's colours after a pick, sent once the picks pause.
//
// UI thread only: the model's coroutines run on the executor it is given and resume there after
// every wait, so nothing here is locked. The model must outlive the coroutines it is awaited in;
// its own delayed colour sends end with it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/configurator_kit/group_records.hpp"
#include "quillmere/configurator_kit/portal_picker.hpp"

namespace quillmere::configurator_kit {

class NodeStore;
class PreviewPrograms;
struct PreviewSubject;

// What the model needs of the Node model: the catalogue, the link, and the Portal requests.
class PortalStore {
 public:
  virtual ~PortalStore() = default;
  virtual std::optional<PortalCatalogueState> catalogue() const = 0;
  virtual bool connected() const = 0;
  virtual asio::awaitable<std::optional<IpcFailure>> set_portal_choice_async(
      PortalChoiceMode mode, std::string portal) = 0;
  virtual asio::awaitable<std::optional<IpcFailure>> set_favourite_async(std::string portal,
                                                                         bool favourite) = 0;
  virtual asio::awaitable<std::optional<IpcFailure>> set_portal_style_async(
      std::string portal, std::vector<std::pair<std::string, double>> values) = 0;
  virtual asio::awaitable<std::optional<IpcFailure>> reset_portal_style_async(
      std::string portal) = 0;
  virtual asio::awaitable<std::optional<IpcFailure>> edit_palettes_async(std::string portal,
                                                                         PaletteEdit edit) = 0;
  virtual asio::awaitable<std::optional<IpcFailure>> reload_portals_async() = 0;
};

// The Node store as the model sees it; the store must outlive it.
class NodePortalStore : public PortalStore {
 public:
  explicit NodePortalStore(NodeStore& store) : store_(store) {}

  std::optional<PortalCatalogueState> catalogue() const override;
  bool connected() const override;
  asio::awaitable<std::optional<IpcFailure>> set_portal_choice_async(PortalChoiceMode mode,
                                                                     std::string portal) override;
  asio::awaitable<std::optional<IpcFailure>> set_favourite_async(std::string portal,
                                                                 bool favourite) override;
  asio::awaitable<std::optional<IpcFailure>> set_portal_style_async(
      std::string portal, std::vector<std::pair<std::string, double>> values) override;
  asio::awaitable<std::optional<IpcFailure>> reset_portal_style_async(std::string portal) override;
  asio::awaitable<std::optional<IpcFailure>> edit_palettes_async(std::string portal,
                                                                 PaletteEdit edit) override;
  asio::awaitable<std::optional<IpcFailure>> reload_portals_async() override;

 private:
  NodeStore& store_;
};

// What the preview needs to draw a Portal: its slider values in slider order and the palettes a
// Hop may take, each as slot key to colour in slot order.
struct PortalLook {
  std::vector<std::pair<std::string, double>> style;
  std::vector<std::vector<std::pair<std::string, Colour>>> palettes;

  friend bool operator==(const PortalLook&, const PortalLook&) = default;
};

class PortalPickerModel {
 public:
  static constexpr std::chrono::milliseconds default_colour_delay{250};

  PortalPickerModel(PortalStore& store, asio::any_io_executor executor,
                    base::clock::Duration colour_delay = default_colour_delay);
  ~PortalPickerModel();
  PortalPickerModel(const PortalPickerModel&) = delete;
  PortalPickerModel& operator=(const PortalPickerModel&) = delete;

  // The picker of the store's current catalogue, rebuilt whenever the catalogue is a new one
  // (a catalogue's lists compare by identity, so every event counts as new). Valid until the
  // next call that rebuilds it.
  const PortalPicker& picker();
  // Connected, with a catalogue.
  bool can_edit() const;
  std::vector<NewerBuiltin> newer_builtins() const;
  std::vector<SkippedPackage> skipped() const;
  // The failure of the latest request this model ran; none after a success.
  const std::optional<IpcFailure>& failure() const { return failure_; }
  bool reloading() const { return reloading_; }

  // Failure or Reloading changed. Handlers are added only.
  void on_changed(std::function<void()> handler);
  // The drafts of the Portal of that key changed.
  void on_drafts_changed(std::function<void(const std::string&)> handler);

  // Sends nothing when the key is the chosen one already.
  asio::awaitable<void> choose_async(std::string key);
  // Sends nothing for the current mode, or while no Portal is offered.
  asio::awaitable<void> set_mode_async(PortalChoiceMode mode);

  // The picker's palettes with this model's colour drafts laid over them (flags unchanged).
  std::vector<PickerPalette> palettes(const PickerPortal& portal);
  // The user picked a colour for one slot of a palette: shown at once, sent as SetColors once
  // the palette's picks have paused for the colour delay.
  void pick(const PickerPortal& portal, std::string_view palette, std::string_view slot,
            const Colour& colour);
  // With catalogue only, what the catalogue alone gives (and of random palettes only the first
  // enabled one); otherwise with this model's drafts.
  PortalLook look(const PickerPortal& portal, bool catalogue_only);
  // The picker's sliders with this model's style drafts (not held to their bounds).
  std::vector<PickerSlider> style(const PickerPortal& portal);
  // A slider moves: the draft only, nothing is sent.
  void drag(std::string_view portal, std::string_view slider, double value);
  // The slider was let go: its draft is sent; a failure drops the draft.
  asio::awaitable<void> commit_style_async(std::string portal, std::string slider);
  // Drops the Portal's style drafts and sends ResetPortalStyle; true on success.
  asio::awaitable<bool> reset_style_async(std::string portal);
  // Drops every draft the current catalogue shows (or that no longer has its Portal or
  // palette). The page calls it for every new catalogue, before it refreshes; no event.
  void settle();
  // Does nothing while a reload runs.
  asio::awaitable<void> reload_async();
  // Awaits one request and keeps its failure (Changed when that changes); true on success.
  asio::awaitable<bool> run_async(asio::awaitable<std::optional<IpcFailure>> request);

 private:
  struct PendingColours {
    explicit PendingColours(const asio::any_io_executor& executor) : timer(executor) {}
    base::clock::Timer timer;
    bool superseded = false;
  };

  asio::awaitable<void> send_colours_async(std::shared_ptr<PendingColours> pending,
                                           std::string portal, std::string palette,
                                           ColourMap colours);
  void raise_changed();
  void raise_drafts_changed(const std::string& portal);

  PortalStore& store_;
  asio::any_io_executor executor_;
  base::clock::Duration colour_delay_;

  std::map<std::string, std::map<std::string, double>> style_drafts_;
  std::map<std::string, std::map<std::string, ColourMap>> colour_drafts_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<PendingColours>> pending_;
  std::vector<base::async::Task> sends_;
  std::optional<PortalCatalogueState> seen_;
  PortalPicker picker_{std::nullopt};
  std::optional<IpcFailure> failure_;
  bool reloading_ = false;

  std::vector<std::function<void()>> changed_;
  std::vector<std::function<void(const std::string&)>> drafts_changed_;
};

struct PortalSubjects {
  // A fixed seed of every Portal in [0, 0.9999], in steps of 0.0001: the 32-bit FNV-1a hash of
  // the key's UTF-8 bytes, modulo 10000, divided by 10000.
  static double seed(std::string_view key);
  // What a preview plays for the Portal: none until its program is in the cache. With catalogue
  // only, the user's unsent drafts are left out (the cards); otherwise they show (the stage).
  static std::shared_ptr<const PreviewSubject> subject(const PickerPortal& portal,
                                                       PortalPickerModel& model,
                                                       const PreviewPrograms& programs,
                                                       bool catalogue_only);
};

}  // namespace quillmere::configurator_kit
