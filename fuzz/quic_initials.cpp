// What any stranger can make a Node's endpoint decrypt: client Initial packets, sealed with the
// keys every client derives from the destination connection id it chose. The input is the frames
// inside them (CRYPTO frames with a ClientHello, ACKs, anything), which this target seals before
// sending, so the fuzzer reaches TLS and the frame decoders instead of failing authentication.
// The endpoint must neither crash nor stop serving (quic_world.hpp).
//
// An input is a sequence of packets, each a control byte, a two-byte big-endian length and that
// many bytes of frames (the last one takes what is left). The control byte:
//   bits 0-1  which of four clients sends it; each has its own first destination id (of 8, 8, 18
//             and 20 bytes) and keys; clients 0 and 1 share their source id and socket, so the
//             second is the same client trying another destination id
//   bit 2     address the id the server chose for that client (learned from its answers), sealed
//             with the client's first keys as a real client's later Initials are
//   bit 3     repeat the previous packet number instead of taking the next
//   bit 4     no padding up to 1200 bytes
//   bit 5     carry a token
//   bit 6     send from a second socket (another address)
//   bit 7     coalesce with the next packet into one datagram
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <quillmere/transport/testing/quic_initial.hpp>
#include <span>
#include <system_error>

#include "quic_world.hpp"

namespace {

using namespace quillmere;
using transport::testing::Bytes;
using transport::testing::InitialKeys;
using transport::testing::InitialSide;

struct Client {
  Bytes dcid;
  Bytes scid;
  InitialKeys keys;
  InitialKeys server_keys;
  std::optional<Bytes> server_id;
  std::uint32_t next_pn = 0;
  std::uint32_t last_pn = 0;

  Client(Bytes first_dcid, Bytes own)
      : dcid(std::move(first_dcid)),
        scid(std::move(own)),
        keys(transport::testing::initial_keys(dcid, InitialSide::Client)),
        server_keys(transport::testing::initial_keys(dcid, InitialSide::Server)) {}
};

Bytes filled(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

struct Strangers {
  asio::ip::udp::socket one;
  asio::ip::udp::socket two;
  std::array<Client, 4> clients;

  explicit Strangers(asio::io_context& io)
      : one(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        two(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        clients{Client(filled(8, 0x10), filled(8, 0xa0)), Client(filled(8, 0x20), filled(8, 0xa0)),
                Client(filled(18, 0x30), filled(4, 0xb0)), Client(filled(20, 0x40), {})} {
    one.non_blocking(true);
    two.non_blocking(true);
  }

  void reset() {
    for (auto& c : clients) {
      c.server_id.reset();
      c.next_pn = c.last_pn = 0;
    }
    drain();
  }

  // Reads the server's answers; an Initial to one of the clients tells the id the server chose.
  void drain() {
    std::array<std::uint8_t, 65536> buf;
    for (auto* socket : {&one, &two}) {
      for (;;) {
        std::error_code ec;
        asio::ip::udp::endpoint from;
        const std::size_t n = socket->receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        for (auto& c : clients) {
          auto opened = transport::testing::open_initial(c.server_keys, std::span(buf).first(n));
          if (opened && opened->header.dcid == c.scid) c.server_id = opened->header.scid;
        }
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::QuicWorld world;
  static Strangers strangers(world.io);
  static const Bytes token = filled(16, 0x70);
  strangers.reset();
  std::span<const std::uint8_t> rest(data, size);
  Bytes datagram;
  while (rest.size() >= 3) {
    const std::uint8_t control = rest[0];
    const std::size_t len =
        std::min<std::size_t>((std::size_t{rest[1]} << 8) | rest[2], rest.size() - 3);
    const auto frames = rest.subspan(3, len);
    rest = rest.subspan(3 + len);
    auto& c = strangers.clients[control & 3];
    transport::testing::InitialHeader header;
    header.dcid = (control & 0x04) && c.server_id ? *c.server_id : c.dcid;
    header.scid = c.scid;
    if (control & 0x20) header.token = token;
    header.packet_number = (control & 0x08) ? c.last_pn : c.next_pn++;
    c.last_pn = header.packet_number;
    auto packet =
        transport::testing::seal_initial(c.keys, header, frames, (control & 0x10) ? 0 : 1200);
    datagram.insert(datagram.end(), packet.begin(), packet.end());
    if ((control & 0x80) && rest.size() >= 3) continue;
    std::error_code ignored;
    auto& socket = (control & 0x40) ? strangers.two : strangers.one;
    socket.send_to(asio::buffer(datagram), world.target, 0, ignored);
    datagram.clear();
    base::clock::run_ready(world.io);
    strangers.drain();
  }
  world.check_serving();
  strangers.drain();
  return 0;
}
