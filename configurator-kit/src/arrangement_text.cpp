// The Layout canvas's texts: tile labels and badges, sizes, the diagonal and the error line.

#include "quillmere/configurator_kit/arrangement_text.hpp"

#include <cfenv>
#include <cmath>
#include <limits>

namespace quillmere::configurator_kit {

namespace {

constexpr std::string_view separator = " \u00b7 ";
constexpr double pixels_per_mm = 96 / 25.4;

void join(std::string& into, std::string_view part, std::string_view between) {
  if (!into.empty()) into += between;
  into += part;
}

}  // namespace

std::int64_t ArrangementText::pixels(double value) {
  if (std::isnan(value)) return 0;
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (value >= limit) return std::numeric_limits<std::int64_t>::max();
  if (value < -limit) return std::numeric_limits<std::int64_t>::min();
  // nearbyint rounds in the current mode, which is to nearest with halves to even.
  return static_cast<std::int64_t>(std::nearbyint(value));
}

std::string_view ArrangementText::decimal_point() const {
  return loc_.language() == "ru" ? "," : ".";
}

std::string ArrangementText::screen(const ScreenLabel& label) const {
  if (label.name) return *label.name;
  return loc_.format(Msg::ArrangementScreenNumbered, {label.position});
}

std::string ArrangementText::resolution(const Screen& s) const {
  const auto* bounds = s.system && s.system->bounds ? &*s.system->bounds : nullptr;
  const std::int64_t w = s.pixel_width ? static_cast<std::int64_t>(*s.pixel_width)
                         : bounds      ? pixels(bounds->width)
                                       : pixels(s.width * pixels_per_mm);
  const std::int64_t h = s.pixel_height ? static_cast<std::int64_t>(*s.pixel_height)
                         : bounds       ? pixels(bounds->height)
                                        : pixels(s.height * pixels_per_mm);
  return loc_.format(Msg::ArrangementResolution, {w, h});
}

std::string ArrangementText::size_summary(const Screen& s) const {
  return ScreenSizeExtensions::size_summary(s, resolution(s), decimal_point());
}

std::string ArrangementText::diagonal(const Screen& s) const {
  return ScreenSizeExtensions::diagonal_text(ScreenSizeExtensions::diagonal_inches(s),
                                             decimal_point());
}

std::string ArrangementText::edge(domain::Edge edge) const {
  switch (edge) {
    case domain::Edge::Right:
      return std::string(loc_[Msg::ArrangementEdgeRight]);
    case domain::Edge::Left:
      return std::string(loc_[Msg::ArrangementEdgeLeft]);
    case domain::Edge::Bottom:
      return std::string(loc_[Msg::ArrangementEdgeBelow]);
    case domain::Edge::Top:
      break;
  }
  return std::string(loc_[Msg::ArrangementEdgeAbove]);
}

std::optional<std::string> ArrangementText::badge(DeviceAvailability availability) const {
  switch (availability) {
    case DeviceAvailability::Offline:
      return std::string(loc_[Msg::ArrangementBadgeOffline]);
    case DeviceAvailability::InputUnavailable:
      return std::string(loc_[Msg::ArrangementBadgeInputUnavailable]);
    case DeviceAvailability::Available:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> ArrangementText::badge(const ArrangedScreen& s) const {
  if (s.is_disconnected) return std::string(loc_[Msg::ArrangementBadgeDisconnected]);
  return badge(s.availability);
}

std::optional<std::string> ArrangementText::excluded_reason(const ArrangedScreen& s) const {
  if (s.is_disconnected) return std::string(loc_[Msg::ArrangementDisconnectedInfo]);
  switch (s.availability) {
    case DeviceAvailability::Offline:
      return std::string(loc_[Msg::ArrangementOfflineInfo]);
    case DeviceAvailability::InputUnavailable:
      return std::string(loc_[Msg::ArrangementInputUnavailableInfo]);
    case DeviceAvailability::Available:
      break;
  }
  return std::nullopt;
}

std::string ArrangementText::failure(const IpcFailure& failure, FailedAction action) const {
  const std::string text = loc_.for_failure(failure);
  switch (action) {
    case FailedAction::Forget:
      return loc_.format(Msg::ArrangementForgetFailure, {text});
    case FailedAction::ResetSize:
      return loc_.format(Msg::ArrangementResetSizeFailure, {text});
    case FailedAction::Arrange:
      break;
  }
  return loc_.format(Msg::ArrangementFailure, {text});
}

std::string ArrangementText::screen_name(const ArrangedScreen& s,
                                         const ArrangedDevice& device) const {
  return screen(s.label) + std::string(separator) + device.name;
}

InspectorText ArrangementText::inspect(const ArrangementLayout* layout,
                                       const std::optional<ArrangementSelection>& selection) const {
  InspectorText hint{{}, std::string(loc_[Msg::ArrangementHint]), {}};
  if (!layout || !selection) return hint;
  if (selection->screen_id) {
    const auto* s = layout->screen(*selection->screen_id);
    const auto* device = s && s->screen.node_id ? layout->device(*s->screen.node_id) : nullptr;
    return s && device ? screen_details(*s, *device, *layout) : hint;
  }
  if (selection->node_id) {
    if (const auto* device = layout->device(*selection->node_id)) {
      return device_details(*device, *layout);
    }
  }
  return hint;
}

InspectorText ArrangementText::screen_details(const ArrangedScreen& s, const ArrangedDevice& device,
                                              const ArrangementLayout& layout) const {
  InspectorText text;
  text.title = screen(s.label);
  text.subtitle = device.name;
  join(text.subtitle, size_summary(s.screen), separator);
  if (auto b = badge(s)) join(text.subtitle, *b, separator);
  text.detail = crossing_text(s, layout);
  if (device.availability == DeviceAvailability::Offline) {
    join(text.detail, loc_[Msg::ArrangementOfflineTogether], separator);
  }
  return text;
}

std::string ArrangementText::crossing_text(const ArrangedScreen& s,
                                           const ArrangementLayout& layout) const {
  if (auto reason = excluded_reason(s)) return *reason;
  std::string targets;
  if (s.screen.id) {
    for (const auto& target : layout.crossing_targets(*s.screen.id)) {
      const auto* other = layout.screen(target.screen);
      const auto* device =
          other && other->screen.node_id ? layout.device(*other->screen.node_id) : nullptr;
      if (!other || !device) continue;
      join(targets,
           loc_.format(Msg::ArrangementCrossing,
                       {screen(other->label), device->name, edge(target.edge)}),
           ", ");
    }
  }
  if (targets.empty()) return std::string(loc_[Msg::ArrangementNoCrossings]);
  return loc_.format(Msg::ArrangementCrossesTo, {targets});
}

InspectorText ArrangementText::device_details(const ArrangedDevice& device,
                                              const ArrangementLayout& layout) const {
  InspectorText text;
  text.title = device.name;
  text.subtitle = badge(device.availability).value_or(std::string());
  std::string screens;
  for (const auto& id : device.screens) {
    const auto* s = layout.screen(id);
    if (!s) continue;
    join(screens, screen(s->label) + " (" + size_summary(s->screen) + ")", separator);
  }
  text.detail = loc_.format(Msg::ArrangementDisplays, {screens});
  return text;
}

}  // namespace quillmere::configurator_kit
