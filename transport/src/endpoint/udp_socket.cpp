// What the endpoint's UDP socket does the same way on every system; the system calls that move
// datagrams are in posix/ and win32/.
#include "endpoint/udp_socket.hpp"

#include <asio/socket_base.hpp>
#include <atomic>
#include <cstring>
#include <quillmere/base/log.hpp>
#include <string>

namespace quillmere::transport::quic {
namespace {

constexpr std::string_view kLogTarget = "quillmere_transport::endpoint";

std::string describe(const UdpFeatures& f, bool sending) {
  if (sending) return f.gso ? "gso" : f.mmsg ? "sendmmsg" : "sendmsg";
  if (f.gro) return f.mmsg ? "gro+recvmmsg" : "gro";
  return f.mmsg ? "recvmmsg" : "recvmsg";
}

// The system's limit on socket buffers is the same for every endpoint: say once that it is low.
std::atomic<bool> warned_capped{false};

}  // namespace

UdpSocket::UdpSocket(const asio::any_io_executor& ex)
    : socket_(ex), rx_(new std::uint8_t[kRecvBatch * kMaxDatagram]) {}

std::error_code UdpSocket::open(const asio::ip::udp::endpoint& local, const IoOptions& options) {
  std::error_code ec;
  socket_.open(local.protocol(), ec);
  if (!ec) socket_.bind(local, ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) return ec;
  probe(options);
  set_buffers();
  return {};
}

void UdpSocket::hold(std::size_t len) {
  auto& slot = slots_[0];
  std::memcpy(&slot.from, from_.data(), from_.size());
  slot.from_len = static_cast<socklen_t>(from_.size());
  slot.len = len;
  slot.segment = 0;
  held_ = true;
}

void UdpSocket::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

void UdpSocket::set_buffers() {
  const int asked = kBufferBytes;
  std::error_code ignored;
  // Larger buffers absorb the bursts of a large transfer; the system may cap them.
  socket_.set_option(asio::socket_base::receive_buffer_size(asked), ignored);
  socket_.set_option(asio::socket_base::send_buffer_size(asked), ignored);
  asio::socket_base::receive_buffer_size receive_option;
  asio::socket_base::send_buffer_size send_option;
  std::error_code receive_ec, send_ec;
  socket_.get_option(receive_option, receive_ec);
  socket_.get_option(send_option, send_ec);
  const int receive = receive_ec ? -1 : receive_option.value();
  const int send = send_ec ? -1 : send_option.value();
  base::log::info(kLogTarget, "UDP socket ready",
                  {base::log::field("receive_buffer", std::to_string(receive)),
                   base::log::field("send_buffer", std::to_string(send)),
                   base::log::field("receive", describe(features_, false)),
                   base::log::field("send", describe(features_, true))});
  // Linux reports twice the granted size, other systems the size itself: either way a figure
  // below what was asked means the system capped it.
  if ((receive < asked || send < asked) && !warned_capped.exchange(true)) {
    base::log::warn(kLogTarget,
                    "the system caps the UDP socket buffers below what large transfers need" +
                        std::string(buffer_cap_advice()),
                    {base::log::field("asked", std::to_string(asked)),
                     base::log::field("receive_buffer", std::to_string(receive)),
                     base::log::field("send_buffer", std::to_string(send))});
  }
}

}  // namespace quillmere::transport::quic
