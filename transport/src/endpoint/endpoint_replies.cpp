// Answers to datagrams of no connection of ours: version negotiation and stateless resets, both
// limited in rate.
#include <algorithm>

#include "endpoint/engine_support.hpp"

namespace quillmere::transport::quic {

namespace {

// A client's first datagram is at least this large; only such a datagram is answered with a
// Version Negotiation packet, which is smaller, so it can never amplify a forged sender's traffic.
constexpr std::size_t kMinInitialDatagram = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
// Random bytes ahead of the token in our stateless resets: 41-byte resets, like a short packet.
constexpr std::size_t kResetRandMax = 25;
// After their burst (kReplyBurst), replies to strangers are let out at this rate.
constexpr double kRepliesPerSecond = 100;

}  // namespace

bool EndpointCore::take_reply_credit() {
  const auto now = now_ts();
  reply_credit_ =
      std::min(kReplyBurst, reply_credit_ + static_cast<double>(now - reply_credit_at_) *
                                                kRepliesPerSecond / 1e9);
  reply_credit_at_ = now;
  if (reply_credit_ < 1) return false;
  reply_credit_ -= 1;
  return true;
}

void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr* remote,
                                            socklen_t remote_len, std::size_t pkt_len) {
  if (shut_ || pkt_len < kMinInitialDatagram || !take_reply_credit()) return;
  std::array<std::uint8_t, 128> out;
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  random_bytes(&unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen,
                                                vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0)
    send(remote, remote_len, out.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void EndpointCore::answer_unknown_short(const ngtcp2_version_cid& vc, const sockaddr* remote,
                                        socklen_t remote_len, std::span<const std::uint8_t> pkt) {
  // A stateless reset looks like any short packet but ends with a token one of our peers gave us.
  const std::uint8_t* token = pkt.data() + pkt.size() - NGTCP2_STATELESS_RESET_TOKENLEN;
  for (const auto& c : live_) {
    if (c->is_reset_token(token)) {
      c->on_stateless_reset();
      return;
    }
  }
  // Otherwise its sender still uses a connection this endpoint no longer has: say so with a
  // stateless reset, always shorter than what triggered it so that two endpoints cannot loop.
  if (shut_ || vc.dcidlen != kCidLen) return;
  if (pkt.size() < 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN) return;
  if (!take_reply_credit()) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> reset{};
  reset_token(cid, reset.data());
  const std::size_t randlen =
      std::min(pkt.size() - 1 - NGTCP2_STATELESS_RESET_TOKENLEN, kResetRandMax);
  std::array<std::uint8_t, kResetRandMax> rand{};
  random_bytes(rand.data(), randlen);
  std::array<std::uint8_t, kResetRandMax + NGTCP2_STATELESS_RESET_TOKENLEN> out;
  auto n =
      ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), reset.data(), rand.data(), randlen);
  if (n > 0)
    send(remote, remote_len, out.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void EndpointCore::reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const {
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(),
                                                   reset_secret_.size(), &cid) != 0) {
    // Cannot happen with a working crypto library; a random token merely disables resets for it.
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
}

}  // namespace quillmere::transport::quic
