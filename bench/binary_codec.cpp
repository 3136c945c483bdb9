// Binary decode of about 1 MiB of mixed records, next to a memcpy of the same bytes.
// Goal: decoding within 10x of memcpy.
//
// The argument is the size of a byte payload (a certificate, a Copy's representation) carried by
// every eighth record; 0 gives small register-like records only, whose decoding is bound by the
// allocations of their texts, lists, sets and maps rather than by the bytes.
#include "quillmere/protocol/binary_codec.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace bc = quillmere::binary_codec;

// Shaped like a Screen register entry: texts, floats, optionals, a small list, a map, an enum.
struct Entry {
  std::string id;
  std::string node_id;
  double x = 0, y = 0, width = 0, height = 0;
  std::optional<std::pair<double, double>> reported_size;
  std::uint32_t size_source = 0;
  std::optional<std::uint32_t> pixel_width, pixel_height;
  std::vector<std::string> members;
  std::map<std::string, std::uint64_t> versions;
  std::set<std::string> tags;
  quillmere::SocketAddr addr;
  bool active = false;
  std::uint64_t order = 0;
  std::vector<std::uint8_t> payload;
};

void write_value(bc::Writer& w, const Entry& e) {
  bc::write_value(w, e.id);
  bc::write_value(w, e.node_id);
  bc::write_value(w, e.x);
  bc::write_value(w, e.y);
  bc::write_value(w, e.width);
  bc::write_value(w, e.height);
  bc::write_value(w, e.reported_size);
  bc::write_index(w, e.size_source);
  bc::write_value(w, e.pixel_width);
  bc::write_value(w, e.pixel_height);
  bc::write_value(w, e.members);
  bc::write_value(w, e.versions);
  bc::write_value(w, e.tags);
  bc::write_value(w, e.addr);
  bc::write_value(w, e.active);
  bc::write_value(w, e.order);
  bc::write_value(w, e.payload);
}

bc::Result<void> read_value(bc::Reader& r, Entry& e) {
  if (auto ok = bc::read_value(r, e.id); !ok) return ok;
  if (auto ok = bc::read_value(r, e.node_id); !ok) return ok;
  if (auto ok = bc::read_value(r, e.x); !ok) return ok;
  if (auto ok = bc::read_value(r, e.y); !ok) return ok;
  if (auto ok = bc::read_value(r, e.width); !ok) return ok;
  if (auto ok = bc::read_value(r, e.height); !ok) return ok;
  if (auto ok = bc::read_value(r, e.reported_size); !ok) return ok;
  auto source = bc::read_index(r, 3);
  if (!source) return std::unexpected(source.error());
  e.size_source = *source;
  if (auto ok = bc::read_value(r, e.pixel_width); !ok) return ok;
  if (auto ok = bc::read_value(r, e.pixel_height); !ok) return ok;
  if (auto ok = bc::read_value(r, e.members); !ok) return ok;
  if (auto ok = bc::read_value(r, e.versions); !ok) return ok;
  if (auto ok = bc::read_value(r, e.tags); !ok) return ok;
  if (auto ok = bc::read_value(r, e.addr); !ok) return ok;
  if (auto ok = bc::read_value(r, e.active); !ok) return ok;
  if (auto ok = bc::read_value(r, e.order); !ok) return ok;
  return bc::read_value(r, e.payload);
}

std::vector<std::uint8_t> sample_bytes(std::size_t payload) {
  std::vector<Entry> entries;
  std::size_t size = 0;
  for (int i = 0; size < 1024 * 1024; ++i) {
    Entry e;
    e.id = "node-" + std::to_string(i) + "-screen-0";
    e.node_id = "node-" + std::to_string(i);
    e.x = i * 600.5;
    e.y = -i * 0.25;
    e.width = 597.6;
    e.height = 336.15;
    if (i % 2) e.reported_size = std::pair{597.6, 336.15};
    e.size_source = static_cast<std::uint32_t>(i % 3);
    e.pixel_width = 2560;
    e.pixel_height = 1440;
    e.members = {"\\\\?\\DISPLAY#GSM5B7F#" + std::to_string(i), "primary display"};
    e.versions = {{"clock", static_cast<std::uint64_t>(i) * 1000003u}, {"epoch", 7}};
    e.tags = {"a", "desk", "left"};
    e.addr = quillmere::SocketAddr::v4({192, 168, 1, static_cast<std::uint8_t>(i)}, 47000);
    e.active = i % 5 != 0;
    e.order = static_cast<std::uint64_t>(i);
    if (i % 8 == 0) e.payload.assign(payload, static_cast<std::uint8_t>(i));
    size += bc::encode(e).size();
    entries.push_back(std::move(e));
  }
  return bc::encode(entries);
}

void BM_BinaryDecodeMixedRecords(benchmark::State& state) {
  const auto bytes = sample_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = bc::decode<std::vector<Entry>>(bytes);
    if (!v) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
    // Releasing the decoded value is not part of decoding.
    state.PauseTiming();
    v = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BinaryDecodeMixedRecords)->Arg(0)->Arg(1024)->Arg(16384);

void BM_MemcpySameBytes(benchmark::State& state) {
  const auto bytes = sample_bytes(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Arg(0)->Arg(1024)->Arg(16384);

void BM_BinaryEncodeMixedRecords(benchmark::State& state) {
  const auto bytes = sample_bytes(static_cast<std::size_t>(state.range(0)));
  const auto entries = *bc::decode<std::vector<Entry>>(bytes);
  for (auto _ : state) {
    auto out = bc::encode(entries);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BinaryEncodeMixedRecords)->Arg(0);

}  // namespace
