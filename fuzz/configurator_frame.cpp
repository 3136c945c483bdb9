// A frame body as the Configurator receives it from the service, decoded as the kit decodes
// frames; and the same text read as each record the kit reads, whose written text must read back
// to the same text (every number read is finite, so every read record can be written). No step
// may hold more heap than a fixed number of bytes per input byte: the records an empty object
// becomes are the largest growth, and nothing may grow faster than the text; the frame's decoding
// as a whole keeps to 16 bytes per byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "heap_peak.hpp"
#include "quillmere/base/json_read.hpp"
#include "quillmere/configurator_kit/frame.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"

namespace {

// A Screen with its active flag (about 300 bytes) from the three bytes "{},", and the held tree
// of the text beside it.
constexpr std::size_t bytes_per_input_byte = 512;
constexpr std::size_t fixed_allowance = 64 * 1024;
// Decoding a whole frame holds at most 16 times its size (its own allowance is ten times, and
// the rest is what it copies from what it holds).
constexpr std::size_t frame_bytes_per_input_byte = 16;
constexpr std::size_t frame_fixed_allowance = 128 * 1024;

using namespace quillmere::configurator_kit;

template <class T>
void round_trip(std::string_view text) {
  auto read = json_forms::read_text<T>(text);
  if (!read) return;
  auto written = json_forms::write_text<T>(*read);
  if (!written) std::abort();
  auto again = json_forms::read_text<T>(*written);
  if (!again) std::abort();
  auto rewritten = json_forms::write_text<T>(*again);
  if (!rewritten || *rewritten != *written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_heap::install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  fuzz_heap::within_bound(size, frame_bytes_per_input_byte, frame_fixed_allowance,
                          [&] { (void)NodeFrame::decode(body); });
  if (auto held = quillmere::base::json::parse_held(body)) (void)ConfiguratorStatus::read(*held);

  fuzz_heap::within_bound(size, bytes_per_input_byte, fixed_allowance,
                          [&] { round_trip<ConfiguratorTopology>(body); });
  fuzz_heap::within_bound(size, bytes_per_input_byte, fixed_allowance,
                          [&] { round_trip<PortalCatalogueState>(body); });
  round_trip<SharedList<MemberStatus>>(body);
  round_trip<SharedList<DiscoveredNode>>(body);
  round_trip<SharedList<JoinRequestStatus>>(body);
  round_trip<MeshSettings>(body);
  round_trip<NodeConfig>(body);
  round_trip<NetworkAccessStatus>(body);
  round_trip<PortalPreviewProgram>(body);
  round_trip<DemoPortalSamples>(body);
  round_trip<AvailableUpdate>(body);
  return 0;
}
