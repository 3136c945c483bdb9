#pragma once
// A Portal store for tests: a catalogue and link set by the test, every request recorded in
// order and answered by the next queued answer (none left: success at once), after that answer's
// delay on the injectable clock.

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/configurator_kit/portal_picker_model.hpp"
#include "quillmere/configurator_kit_testing/recorded_answers.hpp"

namespace quillmere::configurator_kit::testing {

struct SetPortalChoice {
  PortalChoiceMode mode = PortalChoiceMode::Same;
  std::string portal;
  friend bool operator==(const SetPortalChoice&, const SetPortalChoice&) = default;
};
struct SetFavourite {
  std::string portal;
  bool favourite = false;
  friend bool operator==(const SetFavourite&, const SetFavourite&) = default;
};
struct SetPortalStyle {
  std::string portal;
  std::vector<std::pair<std::string, double>> values;
  friend bool operator==(const SetPortalStyle&, const SetPortalStyle&) = default;
};
struct ResetPortalStyle {
  std::string portal;
  friend bool operator==(const ResetPortalStyle&, const ResetPortalStyle&) = default;
};
struct EditPalettes {
  std::string portal;
  PaletteEdit edit;
  friend bool operator==(const EditPalettes&, const EditPalettes&) = default;
};
struct ReloadPortals {
  friend bool operator==(const ReloadPortals&, const ReloadPortals&) = default;
};
using PortalRequest = std::variant<SetPortalChoice, SetFavourite, SetPortalStyle, ResetPortalStyle,
                                   EditPalettes, ReloadPortals>;

class RecordingPortalStore : public PortalStore, public RecordedAnswers<PortalRequest> {
 public:
  std::optional<PortalCatalogueState> catalogue_value;
  bool connected_value = true;

  std::optional<PortalCatalogueState> catalogue() const override { return catalogue_value; }
  bool connected() const override { return connected_value; }
  asio::awaitable<std::optional<IpcFailure>> set_portal_choice_async(PortalChoiceMode mode,
                                                                     std::string portal) override {
    return answer(SetPortalChoice{mode, std::move(portal)});
  }
  asio::awaitable<std::optional<IpcFailure>> set_favourite_async(std::string portal,
                                                                 bool favourite) override {
    return answer(SetFavourite{std::move(portal), favourite});
  }
  asio::awaitable<std::optional<IpcFailure>> set_portal_style_async(
      std::string portal, std::vector<std::pair<std::string, double>> values) override {
    return answer(SetPortalStyle{std::move(portal), std::move(values)});
  }
  asio::awaitable<std::optional<IpcFailure>> reset_portal_style_async(std::string portal) override {
    return answer(ResetPortalStyle{std::move(portal)});
  }
  asio::awaitable<std::optional<IpcFailure>> edit_palettes_async(std::string portal,
                                                                 PaletteEdit edit) override {
    return answer(EditPalettes{std::move(portal), std::move(edit)});
  }
  asio::awaitable<std::optional<IpcFailure>> reload_portals_async() override {
    return answer(ReloadPortals{});
  }
};

}  // namespace quillmere::configurator_kit::testing
