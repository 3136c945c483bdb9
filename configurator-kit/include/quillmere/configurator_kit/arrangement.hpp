#pragma once
// The Layout canvas snapshot (the Topology with the drag in progress applied, availability and
// labels), the canvas's own stacking order with hit testing, and the page's view state with its
// geometric questions. Canvas millimetres unless a name says view.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmere/configurator_kit/canvas.hpp"
#include "quillmere/configurator_kit/crossing.hpp"
#include "quillmere/configurator_kit/group_records.hpp"

namespace quillmere::configurator_kit {

enum class DeviceAvailability : std::int32_t { Available = 0, Offline = 1, InputUnavailable = 2 };

struct ScreenLabel {
  Text name;                  // the displays' names joined by " + ", none when none has a name
  std::int32_t position = 0;  // 1-based among the Screens of its Node
  friend bool operator==(const ScreenLabel&, const ScreenLabel&) = default;
};

struct ArrangedScreen {
  Screen screen;  // as drawn: the drag or resize applied
  ScreenLabel label;
  DeviceAvailability availability = DeviceAvailability::Available;
  bool is_disconnected = false;

  const Text& id() const { return screen.id; }
  bool is_excluded() const {
    return is_disconnected || availability != DeviceAvailability::Available;
  }
  friend bool operator==(const ArrangedScreen&, const ArrangedScreen&) = default;
};

struct ArrangedDevice {
  std::string id;
  std::string name;
  DeviceAvailability availability = DeviceAvailability::Available;
  std::vector<std::string> screens;  // every Screen of the Node, in Topology order
  bool is_framed() const { return screens.size() >= 2; }
  friend bool operator==(const ArrangedDevice&, const ArrangedDevice&) = default;
};

// One Screen (screen_id set) or every Screen of a Node (node_id set).
struct DragSubject {
  Text node_id;
  Text screen_id;
  friend bool operator==(const DragSubject&, const DragSubject&) = default;
};

struct ArrangementDrag {
  DragSubject subject;
  double delta_x = 0;  // snapping and clamping included
  double delta_y = 0;
  std::optional<ArrangementResize> resize;  // the deltas stay 0 while resizing
  friend bool operator==(const ArrangementDrag&, const ArrangementDrag&) = default;
};

class ArrangementLayout {
 public:
  ArrangementLayout(const ConfiguratorTopology& topology,
                    const std::optional<SharedList<MemberStatus>>& members,
                    const std::optional<ArrangementDrag>& drag);

  static ScreenLabel label_of(const Screen& s, std::int32_t position);

  const std::vector<ArrangedScreen>& screens() const { return screens_; }
  const std::vector<ArrangedDevice>& devices() const { return devices_; }
  const std::vector<Screen>& active_screens() const { return active_; }
  const std::set<std::string>& unavailable_devices() const { return unavailable_; }
  std::uint64_t revision() const { return revision_; }

  const ArrangedScreen* screen(std::string_view id) const;
  const ArrangedDevice* device(std::string_view node_id) const;
  std::optional<Bounds> extent() const;
  std::optional<Bounds> extent_of(std::string_view node_id) const;
  std::optional<DragSubject> drag_subject_for(std::string_view screen_id) const;
  std::vector<CrossingTarget> crossing_targets(std::string_view screen_id) const;
  // The crossing runs of one Screen among the active ones (CrossingPreview::runs over this
  // layout), found by its index.
  std::vector<CrossingRun> crossing_runs(std::string_view screen_id) const;

 private:
  std::vector<ArrangedScreen> screens_;
  std::vector<ArrangedDevice> devices_;
  std::vector<Screen> active_;
  std::set<std::string> unavailable_;
  std::uint64_t revision_ = 0;
  // Where each id first stands in screens_ and devices_: the canvas looks Screens and Devices up
  // by id for each one it draws, and a Topology may hold thousands.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  using IdIndex = std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>>;
  IdIndex screen_at_;
  IdIndex device_at_;
  IdIndex active_at_;
};

// The canvas's stacking order, bottom first; never sent to the service. Stored lists may hold ids
// that left the layout and lack new ones: readers go through device_ids and screen_ids.
struct ArrangementOrder {
  std::vector<std::string> devices;
  std::vector<std::string> screens;

  // A rectangle lookup; a point is inside when left <= x < right and top <= y < bottom.
  using RectOf = std::function<std::optional<Bounds>(const std::string&)>;

  std::vector<std::string> device_ids(const ArrangementLayout& layout) const;
  std::vector<std::string> screen_ids(const ArrangementLayout& layout) const;
  ArrangementOrder raising(const std::string& screen_id, const std::string& node_id) const;
  ArrangementOrder raising(const std::string& node_id, const ArrangementLayout& layout) const;
  ArrangementOrder lowering(const std::string& screen_id, const ArrangementLayout& layout) const;
  std::optional<std::string> screen_at(double x, double y, const ArrangementLayout& layout,
                                       const RectOf& screen_rect) const;
  struct HitResult {
    std::optional<std::string> screen_id;
    std::optional<std::string> node_id;
  };
  // The top-most Screen holding the point, else the top-most Node frame, else none.
  std::optional<HitResult> hit(double x, double y, const ArrangementLayout& layout,
                               const RectOf& screen_rect, const RectOf& frame_rect) const;

  friend bool operator==(const ArrangementOrder&, const ArrangementOrder&) = default;
};

// Exactly one of the two is set.
struct ArrangementSelection {
  Text screen_id;
  Text node_id;
  friend bool operator==(const ArrangementSelection&, const ArrangementSelection&) = default;
};

enum class CanvasHit : std::uint8_t { None = 0, Screen = 1, Frame = 2, Minimap = 3 };

struct ArrangementHit {
  Text id;
  CanvasHit kind = CanvasHit::None;
  friend bool operator==(const ArrangementHit&, const ArrangementHit&) = default;
};

struct MinimapLayout {
  struct Entry {
    Bounds rect;
    bool is_excluded = false;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  Bounds box;
  std::vector<Entry> screens;
  Bounds visible;
  friend bool operator==(const MinimapLayout&, const MinimapLayout&) = default;
};

struct ArrangementGeometry {
  static constexpr double frame_padding = 8;
  static constexpr double frame_label = 18;

  static std::optional<Bounds> frame_rect(const ArrangementLayout& layout, const Viewport& v,
                                          std::string_view node_id);
  static Bounds minimap_rect(double view_width);
  static ArrangementHit hit(const ArrangementLayout& layout, const Viewport& v,
                            const ArrangementOrder& order, double view_width, double x, double y);
  static double dot_step(double scale);
  static std::optional<MinimapLayout> minimap(const ArrangementLayout& layout, const Viewport& v,
                                              double view_width, double view_height);
};

// The Layout canvas page's view state.
struct ArrangementCanvasState {
  static constexpr double fit_margin = 50;

  ArrangementOrder order;
  double width = 0;
  double height = 0;
  bool fitted = false;
  Viewport viewport;
  std::optional<ArrangementSelection> selection;

  void fit(const ArrangementLayout* layout);
  // Stores the size and refits when it changed (dropping the user's zoom and pan).
  void resize(double w, double h, const ArrangementLayout* layout);
  Viewport zoom_by(double factor, std::optional<double> pivot_x = std::nullopt,
                   std::optional<double> pivot_y = std::nullopt);
};

}  // namespace quillmere::configurator_kit
