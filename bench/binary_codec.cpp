// Binary decode of about 1 MiB of mixed records, next to msgpack-cxx unpacking the same records
// into the same owning C++ types, and next to a memcpy of the same bytes.
// Goals: decoding at least as fast as msgpack-cxx; with 16 KiB payloads within 10x of memcpy.
// BuildSameRecords copies the decoded records (every allocation of a decode, no decoding): the
// floor that owning standard types leave to any decoder.
//
// The argument is the size of a byte payload (a certificate, a Copy's representation) carried by
// every eighth record; 0 gives small register-like records only, whose decoding is bound by the
// allocations of their texts, lists, sets and maps rather than by the bytes.
#include "quillmere/protocol/binary_codec.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <msgpack.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillmere/base/record.hpp"

namespace bench_codec {

namespace bc = quillmere::protocol::binary_codec;
namespace record = quillmere::base::record;

enum class Source : std::uint8_t { Reported = 0, Manual = 1, Assumed = 2 };
constexpr auto describe(record::Tag<Source>) {
  return record::enumeration<Source>(record::unit("Reported", Source::Reported),
                                     record::unit("Manual", Source::Manual),
                                     record::unit("Assumed", Source::Assumed));
}

// Shaped like a Screen register entry: texts, floats, optionals, a small list, a map, a set, an
// address, an enumeration.
struct Entry {
  std::string id;
  std::string node_id;
  double x = 0, y = 0, width = 0, height = 0;
  std::optional<std::pair<double, double>> reported_size;
  Source size_source = Source::Assumed;
  std::optional<std::uint32_t> pixel_width, pixel_height;
  std::vector<std::string> members;
  std::map<std::string, std::uint64_t> versions;
  std::set<std::string> tags;
  quillmere::base::SocketAddr addr;
  bool active = false;
  std::uint64_t order = 0;
  std::vector<std::uint8_t> payload;

  MSGPACK_DEFINE(id, node_id, x, y, width, height, reported_size, size_source, pixel_width,
                 pixel_height, members, versions, tags, addr, active, order, payload);
};
constexpr auto describe(record::Tag<Entry>) {
  return record::fields<Entry>(
      "Entry", record::required("id", &Entry::id), record::required("node_id", &Entry::node_id),
      record::required("x", &Entry::x), record::required("y", &Entry::y),
      record::required("width", &Entry::width), record::required("height", &Entry::height),
      record::optional("reported_size", &Entry::reported_size),
      record::required("size_source", &Entry::size_source),
      record::optional("pixel_width", &Entry::pixel_width),
      record::optional("pixel_height", &Entry::pixel_height),
      record::required("members", &Entry::members), record::required("versions", &Entry::versions),
      record::required("tags", &Entry::tags), record::required("addr", &Entry::addr),
      record::required("active", &Entry::active), record::required("order", &Entry::order),
      record::required("payload", &Entry::payload));
}

}  // namespace bench_codec

MSGPACK_ADD_ENUM(bench_codec::Source);

// msgpack-cxx form of a socket address: [family index, address bytes, port].
namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
  namespace adaptor {
  template <>
  struct convert<quillmere::base::SocketAddr> {
    const msgpack::object& operator()(const msgpack::object& o,
                                      quillmere::base::SocketAddr& v) const {
      if (o.type != msgpack::type::ARRAY || o.via.array.size != 3) throw msgpack::type_error();
      const auto& a = o.via.array.ptr;
      const auto kind = a[0].as<std::uint32_t>();
      const auto port = a[2].as<std::uint16_t>();
      if (a[1].type != msgpack::type::BIN) throw msgpack::type_error();
      const auto& bin = a[1].via.bin;
      if (kind == 0 && bin.size == 4) {
        std::array<std::uint8_t, 4> b;
        std::memcpy(b.data(), bin.ptr, 4);
        v = quillmere::base::SocketAddr::v4(b, port);
      } else if (kind == 1 && bin.size == 16) {
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), bin.ptr, 16);
        v = quillmere::base::SocketAddr::v6(b, port);
      } else {
        throw msgpack::type_error();
      }
      return o;
    }
  };
  template <>
  struct pack<quillmere::base::SocketAddr> {
    template <class Stream>
    packer<Stream>& operator()(packer<Stream>& p, const quillmere::base::SocketAddr& v) const {
      p.pack_array(3);
      if (v.is_v4()) {
        p.pack(0);
        const auto b = v.v4_octets();
        p.pack_bin(4);
        p.pack_bin_body(reinterpret_cast<const char*>(b.data()), 4);
      } else {
        p.pack(1);
        const auto b = v.v6_bytes();
        p.pack_bin(16);
        p.pack_bin_body(reinterpret_cast<const char*>(b.data()), 16);
      }
      p.pack(v.port());
      return p;
    }
  };
  }  // namespace adaptor
}
}  // namespace msgpack

namespace {

using bench_codec::Entry;
namespace bc = quillmere::protocol::binary_codec;

std::vector<Entry> sample_entries(std::size_t payload) {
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
    e.size_source = static_cast<bench_codec::Source>(i % 3);
    e.pixel_width = 2560;
    e.pixel_height = 1440;
    e.members = {"\\\\?\\DISPLAY#GSM5B7F#" + std::to_string(i), "primary display"};
    e.versions = {{"clock", static_cast<std::uint64_t>(i) * 1000003u}, {"epoch", 7}};
    e.tags = {"a", "desk", "left"};
    e.addr = quillmere::base::SocketAddr::v4({192, 168, 1, static_cast<std::uint8_t>(i)}, 47000);
    e.active = i % 5 != 0;
    e.order = static_cast<std::uint64_t>(i);
    if (i % 8 == 0) e.payload.assign(payload, static_cast<std::uint8_t>(i));
    size += bc::encode(e).size();
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<std::uint8_t> sample_bytes(std::size_t payload) {
  return bc::encode(sample_entries(payload));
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

// The same records packed by msgpack-cxx and unpacked into the same owning types (the unpacked
// object tree is part of its decoding; releasing the decoded records is not).
void BM_MsgpackUnpackMixedRecords(benchmark::State& state) {
  const auto entries = sample_entries(static_cast<std::size_t>(state.range(0)));
  msgpack::sbuffer packed;
  msgpack::pack(packed, entries);
  for (auto _ : state) {
    std::vector<Entry> v;
    {
      msgpack::object_handle oh = msgpack::unpack(packed.data(), packed.size());
      oh.get().convert(v);
    }
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    v = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packed.size()));
}
BENCHMARK(BM_MsgpackUnpackMixedRecords)->Arg(0)->Arg(1024)->Arg(16384);

// The floor of any decoder into these types: building the same records from texts already at
// hand, with every allocation a decoder makes (the list reserved once).
void BM_BuildSameRecords(benchmark::State& state) {
  const auto entries = sample_entries(static_cast<std::size_t>(state.range(0)));
  const auto bytes = sample_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<Entry> v;
    v.reserve(entries.size());
    for (const auto& e : entries) v.push_back(e);
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    v = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BuildSameRecords)->Arg(0)->Arg(1024)->Arg(16384);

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
  const auto entries = sample_entries(0);
  for (auto _ : state) {
    auto out = bc::encode(entries);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * bc::encode(entries).size()));
}
BENCHMARK(BM_BinaryEncodeMixedRecords)->Arg(0);

}  // namespace
