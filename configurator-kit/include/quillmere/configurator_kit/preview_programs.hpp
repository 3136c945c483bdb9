#pragma once
// What the Portal preview draws: the subject (which program, with which slider values and
// palettes, and the identity text of that picture) and the page's cache of the programs the
// service hands out, one request per program identity.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/configurator_kit/portal_picker.hpp"
#include "quillmere/configurator_kit/portal_records.hpp"
#include "quillmere/configurator_kit/preview_scene.hpp"

namespace quillmere::configurator_kit {

class NodeStore;
struct PortalProgramAnswer;

// The program kind this build's preview device runs: Direct3D 11 code in the Windows build, the
// package's GLSL source elsewhere, as the service of the same build hands it out.
PortalProgramBackend preview_backend();

// One Portal as the preview draws it.
struct PreviewSubject {
  PreviewProgramId id;
  PortalPreviewProgram program;
  SharedMap<double> style;
  std::vector<ColourMap> palettes;
  double seed = 0;  // 0 to 1, per Portal

  // The style block for one run: the run's palette (cycling, negative runs too), the first
  // declared palette for slots it does not name, black for the rest.
  std::vector<float> style_rows(std::int32_t run, double scale) const;
  // The identity of the picture: id, seed, style by key and palettes; equal texts draw equal
  // pictures. Computed once.
  const std::string& fingerprint() const;

 private:
  mutable std::optional<std::string> fingerprint_;
};

// A number in the shortest form that reads back the same ("0.5", "1e-05", "120").
std::string preview_number_text(double v);

class PreviewPrograms {
 public:
  enum class State : std::uint8_t { Loading = 0, Ready = 1, Unavailable = 2 };
  using Fetch = std::function<asio::awaitable<PortalProgramAnswer>(std::string portal)>;

  // Asks the Node model (GetPortalProgram).
  explicit PreviewPrograms(NodeStore& store);
  explicit PreviewPrograms(Fetch fetch);
  ~PreviewPrograms();
  PreviewPrograms(const PreviewPrograms&) = delete;
  PreviewPrograms& operator=(const PreviewPrograms&) = delete;

  // The ready program of the Portal; none while it loads, when it is unavailable or not asked for.
  std::shared_ptr<const PortalPreviewProgram> program(const PickerPortal& portal) const;
  std::optional<State> state(const PickerPortal& portal) const;
  // Starts loading when the Portal's program identity is not known yet. A "not_connected"
  // answer is forgotten (the next call asks again); any other failure, or a program this build
  // cannot run, stays unavailable while the cache lives.
  asio::awaitable<void> load_async(PickerPortal portal);
  // After a load settled as ready or unavailable. Handlers are added only.
  void on_changed(std::function<void()> handler);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillmere::configurator_kit
