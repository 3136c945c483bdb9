// Decodes arbitrary bytes into a few record shapes that together use every wire form. A decode
// may fail but must never crash, leak or over-allocate, and whatever decodes must survive an
// encode/decode round trip unchanged.
#include "quillmere/protocol/binary_codec.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bc = quillmere::protocol::binary_codec;

namespace {

struct Leaf {
  std::string label;
  std::optional<double> weight;
  std::array<std::uint8_t, 3> colour{};
};

void write_value(bc::Writer& w, const Leaf& v) {
  bc::write_value(w, v.label);
  bc::write_value(w, v.weight);
  bc::write_value(w, v.colour);
}

bc::Result<void> read_value(bc::Reader& r, Leaf& v) {
  if (auto ok = bc::read_value(r, v.label); !ok) return ok;
  if (auto ok = bc::read_value(r, v.weight); !ok) return ok;
  return bc::read_value(r, v.colour);
}

// An enumeration of three variants: none, a text, an address.
struct Via {
  std::uint32_t index = 0;
  std::string name;
  quillmere::base::SocketAddr addr;
};

void write_value(bc::Writer& w, const Via& v) {
  if (v.index == 1) {
    bc::write_tagged_str(w, 1, v.name);
  } else {
    bc::write_index(w, v.index);
    if (v.index == 2) bc::write_socket_addr(w, v.addr);
  }
}

bc::Result<void> read_value(bc::Reader& r, Via& v) {
  auto i = bc::read_index(r, 3);
  if (!i) return std::unexpected(i.error());
  v.index = *i;
  if (*i == 1) return bc::read_value(r, v.name);
  if (*i == 2) return bc::read_value(r, v.addr);
  return {};
}

struct Record {
  std::string name;
  std::optional<std::uint16_t> size;
  std::vector<Leaf> leaves;
  std::map<std::string, std::vector<std::int32_t>> weights;
  std::set<std::string> tags;
  Via via;
  float seed = 0;
  std::uint64_t revision = 0;
  bool active = false;
  std::vector<std::uint8_t> blob;
};

void write_value(bc::Writer& w, const Record& v) {
  bc::write_value(w, v.name);
  bc::write_value(w, v.size);
  bc::write_value(w, v.leaves);
  bc::write_value(w, v.weights);
  bc::write_value(w, v.tags);
  write_value(w, v.via);
  bc::write_value(w, v.seed);
  bc::write_value(w, v.revision);
  bc::write_value(w, v.active);
  bc::write_value(w, v.blob);
}

bc::Result<void> read_value(bc::Reader& r, Record& v) {
  if (auto ok = bc::read_value(r, v.name); !ok) return ok;
  if (auto ok = bc::read_value(r, v.size); !ok) return ok;
  if (auto ok = bc::read_value(r, v.leaves); !ok) return ok;
  if (auto ok = bc::read_value(r, v.weights); !ok) return ok;
  if (auto ok = bc::read_value(r, v.tags); !ok) return ok;
  if (auto ok = read_value(r, v.via); !ok) return ok;
  if (auto ok = bc::read_value(r, v.seed); !ok) return ok;
  if (auto ok = bc::read_value(r, v.revision); !ok) return ok;
  if (auto ok = bc::read_value(r, v.active); !ok) return ok;
  return bc::read_value(r, v.blob);
}

// Compared through the encoding, so that NaN fields count as equal to themselves.
template <class T>
void check(std::span<const std::uint8_t> input) {
  auto first = bc::decode<T>(input);
  if (!first) return;
  const auto bytes = bc::encode(*first);
  auto second = bc::decode<T>(bytes);
  if (!second || bc::encode(*second) != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check<std::vector<Record>>(input);
  check<Record>(input);
  check<std::map<std::string, std::set<std::string>>>(input);
  check<std::vector<quillmere::base::SocketAddr>>(input);
  return 0;
}
