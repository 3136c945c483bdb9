// A Node dials addresses it is given (a join by address), so whoever answers there may answer
// anything: this target dials a stranger that answers the dialer's first packet with the input,
// as Initial packets sealed with the server keys the dialer's own destination id gives, Retry
// packets with a valid integrity tag, Version Negotiation packets or raw datagrams. The dial must
// end without crashing the dialer, whose endpoint must then still complete a handshake with a real
// server (quic_world.hpp).
//
// An input is a sequence of answers, each a control byte, a two-byte big-endian length and that
// many bytes (the last one takes what is left). The control byte:
//   bits 0-1  0: an Initial whose frames are the bytes; 1: a Retry whose token they are;
//             2: a Version Negotiation packet offering the bytes as versions; 3: the bytes as they
//             are
//   bit 2     address the dialer's first destination id instead of its source id
//   bit 3     as source id the dialer's latest destination id (as a Version Negotiation carries it,
//             and as a server may keep it) instead of the stranger's own
//   bit 4     no padding of Initials up to 1200 bytes
//   bit 5     repeat the previous packet number instead of taking the next
//   bit 7     coalesce with the next answer into one datagram
// Each Initial is sealed with the keys of the destination id in the dialer's latest Initial (a
// Retry makes the dialer choose a new one).
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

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
using transport::testing::InitialSide;

// The key and nonce of QUIC version 1's Retry integrity tag.
constexpr std::array<std::uint8_t, 16> kRetryKey{0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                                 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::array<std::uint8_t, 12> kRetryNonce{0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                                   0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

void append_cid(Bytes& out, const Bytes& cid) {
  out.push_back(static_cast<std::uint8_t>(cid.size()));
  out.insert(out.end(), cid.begin(), cid.end());
}

Bytes retry(const Bytes& original_dcid, const Bytes& dcid, const Bytes& scid,
            std::span<const std::uint8_t> token) {
  Bytes packet{0xf0, 0, 0, 0, 1};
  append_cid(packet, dcid);
  append_cid(packet, scid);
  packet.insert(packet.end(), token.begin(), token.end());
  Bytes pseudo;
  append_cid(pseudo, original_dcid);
  pseudo.insert(pseudo.end(), packet.begin(), packet.end());
  gnutls_aead_cipher_hd_t aead = nullptr;
  gnutls_datum_t key{const_cast<std::uint8_t*>(kRetryKey.data()), kRetryKey.size()};
  if (gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key) < 0) std::abort();
  std::array<std::uint8_t, 16> tag{};
  std::size_t tag_len = tag.size();
  const int rv =
      gnutls_aead_cipher_encrypt(aead, kRetryNonce.data(), kRetryNonce.size(), pseudo.data(),
                                 pseudo.size(), tag.size(), nullptr, 0, tag.data(), &tag_len);
  gnutls_aead_cipher_deinit(aead);
  if (rv < 0) std::abort();
  packet.insert(packet.end(), tag.begin(), tag.end());
  return packet;
}

Bytes version_negotiation(const Bytes& dcid, const Bytes& scid,
                          std::span<const std::uint8_t> versions) {
  Bytes packet{0xc0, 0, 0, 0, 0};
  append_cid(packet, dcid);
  append_cid(packet, scid);
  packet.insert(packet.end(), versions.begin(), versions.end());
  return packet;
}

// The stranger: it reads the dialer's Initials (their destination and source ids) and answers.
struct Stranger {
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint dialer;
  Bytes first_dcid;  // the dialer's first destination id
  Bytes dcid;        // its latest one
  Bytes scid;        // the dialer's own id
  const Bytes own = Bytes(18, 0xa5);

  explicit Stranger(asio::io_context& io)
      : socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    socket.non_blocking(true);
  }

  base::SocketAddr address() const {
    return base::SocketAddr::v4({127, 0, 0, 1}, socket.local_endpoint().port());
  }

  void read() {
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
      std::error_code ec;
      asio::ip::udp::endpoint from;
      const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      // A long header of version 1: the ids are in the clear.
      if (n < 7 || !(buf[0] & 0x80) || buf[1] != 0 || buf[2] != 0 || buf[3] != 0 || buf[4] != 1 ||
          buf[5] > 20 || 6u + buf[5] >= n)
        continue;
      const std::size_t dlen = buf[5];
      const std::size_t slen = buf[6 + dlen];
      if (slen > 20 || 7 + dlen + slen > n) continue;
      dialer = from;
      dcid.assign(buf.begin() + 6, buf.begin() + 6 + static_cast<std::ptrdiff_t>(dlen));
      scid.assign(buf.begin() + 7 + static_cast<std::ptrdiff_t>(dlen),
                  buf.begin() + 7 + static_cast<std::ptrdiff_t>(dlen + slen));
      if (first_dcid.empty()) first_dcid = dcid;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::QuicWorld world;
  Stranger stranger(world.io);
  std::optional<bool> dial_ended;
  asio::co_spawn(
      world.io,
      [&]() -> asio::awaitable<bool> {
        auto dialed = co_await transport::endpoint::connect(*world.client, stranger.address());
        if (dialed) (*dialed)->close(0, "");
        co_return true;
      },
      [&](std::exception_ptr, bool) { dial_ended = true; });
  base::clock::run_ready(world.io);
  stranger.read();
  if (stranger.first_dcid.empty()) std::abort();  // the dialer sent nothing

  std::span<const std::uint8_t> rest(data, size);
  Bytes datagram;
  std::uint32_t next_pn = 0, last_pn = 0;
  while (rest.size() >= 3 && !dial_ended) {
    const std::uint8_t control = rest[0];
    const std::size_t len =
        std::min<std::size_t>((std::size_t{rest[1]} << 8) | rest[2], rest.size() - 3);
    const auto body = rest.subspan(3, len);
    rest = rest.subspan(3 + len);
    const Bytes& to = (control & 0x04) ? stranger.first_dcid : stranger.scid;
    const Bytes from = (control & 0x08) ? stranger.dcid : stranger.own;
    Bytes packet;
    switch (control & 3) {
      case 0: {
        transport::testing::InitialHeader header{to, from, {}, 0};
        header.packet_number = (control & 0x20) ? last_pn : next_pn++;
        last_pn = header.packet_number;
        packet = transport::testing::seal_initial(
            transport::testing::initial_keys(stranger.dcid, InitialSide::Server), header, body,
            (control & 0x10) ? 0 : 1200);
        break;
      }
      case 1:
        packet = retry(stranger.dcid, to, from, body);
        break;
      case 2:
        packet = version_negotiation(to, from, body);
        break;
      default:
        packet.assign(body.begin(), body.end());
        break;
    }
    datagram.insert(datagram.end(), packet.begin(), packet.end());
    if ((control & 0x80) && rest.size() >= 3) continue;
    std::error_code ignored;
    stranger.socket.send_to(asio::buffer(datagram), stranger.dialer, 0, ignored);
    datagram.clear();
    base::clock::run_ready(world.io);
    stranger.read();
  }
  for (int i = 0; i < 1000 && !dial_ended; ++i)
    base::clock::advance(world.io, std::chrono::milliseconds(10));
  if (!dial_ended) std::abort();  // the dial never ended
  world.check_serving();
  return 0;
}
