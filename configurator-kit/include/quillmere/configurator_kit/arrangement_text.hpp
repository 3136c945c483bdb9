#pragma once
// Every text of the Layout canvas, built from the arrangement: a Screen tile's label and badge,
// the pixel size and size summary, the diagonal shown while resizing, the error line of a failed
// canvas action, the name in the forget confirmation and the three lines of the canvas bar. Each
// is a function of its arguments, so the page rebuilds them freely on every redraw.

#include <optional>
#include <string>

#include "quillmere/configurator_kit/arrangement.hpp"
#include "quillmere/configurator_kit/arrangement_editor.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"

namespace quillmere::configurator_kit {

// The canvas bar's lines; an empty text where nothing is shown.
struct InspectorText {
  std::string title;
  std::string subtitle;
  std::string detail;
  friend bool operator==(const InspectorText&, const InspectorText&) = default;
};

class ArrangementText {
 public:
  explicit ArrangementText(const Loc& loc) : loc_(loc) {}

  std::string screen(const ScreenLabel& label) const;
  // "{0}×{1}": the pixel size, else the system display's size, else the millimetres at 96 dpi.
  std::string resolution(const Screen& s) const;
  std::string size_summary(const Screen& s) const;
  std::string diagonal(const Screen& s) const;
  std::string edge(domain::Edge edge) const;
  std::optional<std::string> badge(DeviceAvailability availability) const;
  std::optional<std::string> badge(const ArrangedScreen& s) const;
  std::optional<std::string> excluded_reason(const ArrangedScreen& s) const;
  std::string failure(const IpcFailure& failure, FailedAction action) const;
  std::string screen_name(const ArrangedScreen& s, const ArrangedDevice& device) const;
  InspectorText inspect(const ArrangementLayout* layout,
                        const std::optional<ArrangementSelection>& selection) const;
  InspectorText screen_details(const ArrangedScreen& s, const ArrangedDevice& device,
                               const ArrangementLayout& layout) const;
  std::string crossing_text(const ArrangedScreen& s, const ArrangementLayout& layout) const;
  InspectorText device_details(const ArrangedDevice& device, const ArrangementLayout& layout) const;

  // A pixel count from a computed value: to the nearest whole number, halves to even; a NaN
  // gives 0 and values beyond the 64-bit range the nearest limit.
  static std::int64_t pixels(double value);

 private:
  std::string_view decimal_point() const;

  const Loc& loc_;
};

}  // namespace quillmere::configurator_kit
