// Anyone on the LAN can send a Node's endpoint any datagram. Whatever arrives, the endpoint must
// neither crash nor stop serving (quic_world.hpp).
//
// An input is a sequence of datagrams, each a two-byte big-endian length and that many bytes (the
// last one takes what is left).
#include <cstddef>
#include <cstdint>
#include <span>

#include "quic_world.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quillmere::fuzz::QuicWorld world;
  asio::ip::udp::socket stray(world.io,
                              asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    std::size_t len = rest.size();
    if (rest.size() >= 2) {
      len = std::min<std::size_t>((std::size_t{rest[0]} << 8) | rest[1], rest.size() - 2);
      rest = rest.subspan(2);
    }
    std::error_code ignored;
    stray.send_to(asio::buffer(rest.data(), len), world.target, 0, ignored);
    rest = rest.subspan(len);
  }
  quillmere::base::clock::run_ready(world.io);
  world.check_serving();
  return 0;
}
