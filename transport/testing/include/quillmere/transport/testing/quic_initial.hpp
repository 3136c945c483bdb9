#pragma once
// Client Initial packets of QUIC version 1 built and opened by hand, for tests and fuzz targets
// that speak to a live endpoint the way any stranger on the network can: the Initial keys derive
// from the client's first destination connection id alone (HKDF with the version's salt), the
// payload is sealed with AES-128-GCM and the header protected with AES-128.
//
// Packets are sealed and opened without ngtcp2's packet code, so a fault there cannot hide in both
// ends (only the transport parameters are encoded by ngtcp2).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillmere::transport::testing {

using Bytes = std::vector<std::uint8_t>;

// Which side's Initial keys: the client seals with its own, the server answers with its own.
enum class InitialSide { Client, Server };

struct InitialKeys {
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 12> iv{};
  std::array<std::uint8_t, 16> hp{};
};

// The keys of one side, from the destination connection id of the client's first Initial.
InitialKeys initial_keys(std::span<const std::uint8_t> first_dcid, InitialSide side);

struct InitialHeader {
  Bytes dcid;
  Bytes scid;
  Bytes token;
  std::uint32_t packet_number = 0;  // sent in four bytes
};

// One Initial packet carrying `frames`, sealed with `keys`. PADDING frames after `frames` make
// it at least `min_size` bytes long (a server takes no client Initial shorter than 1200).
Bytes seal_initial(const InitialKeys& keys, const InitialHeader& header,
                   std::span<const std::uint8_t> frames, std::size_t min_size = 1200);

struct OpenedInitial {
  InitialHeader header;
  Bytes frames;
  std::size_t size = 0;  // bytes of the datagram this packet took (more packets may follow)
};

// Opens the Initial packet at the start of `datagram`; nullopt when it is none, is cut short or
// fails authentication with `keys`.
std::optional<OpenedInitial> open_initial(const InitialKeys& keys,
                                          std::span<const std::uint8_t> datagram);

// A variable-length integer of QUIC.
void append_varint(Bytes& out, std::uint64_t value);
// A CRYPTO frame carrying `data` at stream offset `offset`.
Bytes crypto_frame(std::uint64_t offset, std::span<const std::uint8_t> data);

// The error code of the first CONNECTION_CLOSE frame among `frames` (PADDING, PING, ACK and
// CRYPTO frames before it are passed over); nullopt when there is none or a frame is unknown.
std::optional<std::uint64_t> connection_close_code(std::span<const std::uint8_t> frames);

// A TLS 1.3 ClientHello (the handshake message, as a CRYPTO frame carries it) written by a GnuTLS
// client session set up for QUIC. `transport_parameters` is the body of its
// quic_transport_parameters extension; without it the extension is left out.
Bytes client_hello(const std::optional<Bytes>& transport_parameters);

// Transport parameters a client with source connection id `scid` may send.
Bytes client_transport_parameters(std::span<const std::uint8_t> scid);

}  // namespace quillmere::transport::testing
