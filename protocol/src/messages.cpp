#include "quillmere/protocol/messages.hpp"

#include "quillmere/protocol/binary_codec.hpp"
#include "quillmere/protocol/layout_codec.hpp"

namespace quillmere::protocol::messages {

namespace bc = binary_codec;

// A boxed part is its value alone; a variant index is its index.
template <class T>
void write_value(bc::Writer& w, const Boxed<T>& v) {
  bc::write_value(w, *v);
}
template <class T>
bc::Result<void> read_value(bc::Reader& r, Boxed<T>& v) {
  return bc::read_value(r, *v);
}
template <std::uint8_t N>
void write_value(bc::Writer& w, VariantIndex<N> v) {
  bc::write_index(w, v.value);
}
template <std::uint8_t N>
bc::Result<void> read_value(bc::Reader& r, VariantIndex<N>& v) {
  auto index = bc::read_index(r, N);
  if (!index) return std::unexpected(index.error());
  v.value = static_cast<std::uint8_t>(*index);
  return {};
}

std::string_view kind_name(std::uint32_t index) {
  constexpr auto& names = base::record::variant_names<PeerMessageBody>;
  return index < names.size() ? names[index] : std::string_view("unknown");
}

std::string_view PeerMessage::kind_name() const { return messages::kind_name(index()); }

void PeerMessage::encode(bc::Writer& w) const { bc::write_described(w, *this); }

bc::Result<PeerMessage> PeerMessage::decode(std::span<const std::uint8_t> bytes) {
  bc::Reader r(bytes);
  PeerMessage m;
  if (auto ok = bc::read_described(r, m); !ok) return std::unexpected(ok.error());
  return m;
}

}  // namespace quillmere::protocol::messages
