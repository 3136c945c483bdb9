#include "quillmere/transport/testing/quic_initial.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmere::transport::testing {
namespace {

// The salt of QUIC version 1's Initial secrets.
constexpr std::array<std::uint8_t, 20> kInitialSaltV1{0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                      0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                      0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kSampleLen = 16;
constexpr std::size_t kPnLen = 4;

void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()),
                        static_cast<unsigned int>(bytes.size())};
}

// HKDF-Expand-Label of TLS 1.3 with an empty context.
template <std::size_t N>
std::array<std::uint8_t, N> expand_label(std::span<const std::uint8_t> secret,
                                         std::string_view label) {
  Bytes info{0, static_cast<std::uint8_t>(N)};
  const std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  std::array<std::uint8_t, N> out{};
  const auto key = datum(secret);
  const auto info_datum = datum(info);
  check(gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &info_datum, out.data(), out.size()),
        "hkdf expand");
  return out;
}

std::array<std::uint8_t, 5> header_mask(const InitialKeys& keys, const std::uint8_t* sample) {
  // One block of AES-128 in ECB mode: CBC with a zero IV over a single block.
  gnutls_cipher_hd_t cipher = nullptr;
  const auto key = datum(keys.hp);
  std::array<std::uint8_t, 16> iv{};
  const auto iv_datum = datum(iv);
  check(gnutls_cipher_init(&cipher, GNUTLS_CIPHER_AES_128_CBC, &key, &iv_datum), "hp init");
  std::array<std::uint8_t, 16> block{};
  const int rv = gnutls_cipher_encrypt2(cipher, sample, kSampleLen, block.data(), block.size());
  gnutls_cipher_deinit(cipher);
  check(rv, "hp mask");
  return {block[0], block[1], block[2], block[3], block[4]};
}

std::array<std::uint8_t, 12> nonce(const InitialKeys& keys, std::uint64_t pn) {
  auto n = keys.iv;
  for (std::size_t i = 0; i < 8; ++i)
    n[n.size() - 1 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  return n;
}

std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> in, std::size_t& at) {
  if (at >= in.size()) return std::nullopt;
  const std::size_t len = std::size_t{1} << (in[at] >> 6);
  if (in.size() - at < len) return std::nullopt;
  std::uint64_t v = in[at] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | in[at + i];
  at += len;
  return v;
}

}  // namespace

InitialKeys initial_keys(std::span<const std::uint8_t> first_dcid, InitialSide side) {
  std::array<std::uint8_t, 32> initial_secret{};
  const auto ikm = datum(first_dcid);
  const auto salt = datum(kInitialSaltV1);
  check(gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, initial_secret.data()), "hkdf extract");
  const auto secret =
      expand_label<32>(initial_secret, side == InitialSide::Client ? "client in" : "server in");
  InitialKeys keys;
  keys.key = expand_label<16>(secret, "quic key");
  keys.iv = expand_label<12>(secret, "quic iv");
  keys.hp = expand_label<16>(secret, "quic hp");
  return keys;
}

void append_varint(Bytes& out, std::uint64_t value) {
  if (value < (1u << 6)) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value < (1u << 14)) {
    out.push_back(static_cast<std::uint8_t>(0x40 | (value >> 8)));
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value < (std::uint64_t{1} << 30)) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (value >> 24)));
    for (int shift = 16; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(value >> shift));
  } else {
    out.push_back(static_cast<std::uint8_t>(0xc0 | (value >> 56)));
    for (int shift = 48; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

Bytes seal_initial(const InitialKeys& keys, const InitialHeader& header,
                   std::span<const std::uint8_t> frames, std::size_t min_size) {
  if (header.dcid.size() > 20 || header.scid.size() > 20)
    throw std::invalid_argument("connection ids have at most 20 bytes");
  // Long header, type Initial, a four-byte packet number.
  Bytes packet{0xc0 | (kPnLen - 1), 0, 0, 0, 1};
  packet.push_back(static_cast<std::uint8_t>(header.dcid.size()));
  packet.insert(packet.end(), header.dcid.begin(), header.dcid.end());
  packet.push_back(static_cast<std::uint8_t>(header.scid.size()));
  packet.insert(packet.end(), header.scid.begin(), header.scid.end());
  append_varint(packet, header.token.size());
  packet.insert(packet.end(), header.token.begin(), header.token.end());

  Bytes plain(frames.begin(), frames.end());
  // The length field takes two bytes for any payload below 16 KiB, four above.
  const auto total = [&](std::size_t payload) {
    const std::size_t length = kPnLen + payload + kTagLen;
    return packet.size() + (length < (1u << 14) ? 2 : 4) + length;
  };
  if (total(plain.size()) < min_size) plain.resize(plain.size() + (min_size - total(plain.size())));
  const std::size_t length = kPnLen + plain.size() + kTagLen;
  if (length < (1u << 14)) {
    packet.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
    packet.push_back(static_cast<std::uint8_t>(length));
  } else {
    append_varint(packet, length);
  }
  const std::size_t pn_offset = packet.size();
  for (int shift = 24; shift >= 0; shift -= 8)
    packet.push_back(static_cast<std::uint8_t>(header.packet_number >> shift));

  gnutls_aead_cipher_hd_t aead = nullptr;
  const auto key = datum(keys.key);
  check(gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key), "aead init");
  const auto n = nonce(keys, header.packet_number);
  Bytes sealed(plain.size() + kTagLen);
  std::size_t sealed_len = sealed.size();
  const int rv =
      gnutls_aead_cipher_encrypt(aead, n.data(), n.size(), packet.data(), packet.size(), kTagLen,
                                 plain.data(), plain.size(), sealed.data(), &sealed_len);
  gnutls_aead_cipher_deinit(aead);
  check(rv, "seal");
  packet.insert(packet.end(), sealed.begin(),
                sealed.begin() + static_cast<std::ptrdiff_t>(sealed_len));

  const auto mask = header_mask(keys, packet.data() + pn_offset + kPnLen);
  packet[0] ^= mask[0] & 0x0f;
  for (std::size_t i = 0; i < kPnLen; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return packet;
}

std::optional<OpenedInitial> open_initial(const InitialKeys& keys,
                                          std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 7 || (datagram[0] & 0xc0) != 0xc0 || ((datagram[0] >> 4) & 3) != 0)
    return std::nullopt;
  if (datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0 || datagram[4] != 1)
    return std::nullopt;
  OpenedInitial out;
  std::size_t at = 5;
  for (Bytes* cid : {&out.header.dcid, &out.header.scid}) {
    if (at >= datagram.size() || datagram[at] > 20) return std::nullopt;
    const std::size_t len = datagram[at++];
    if (datagram.size() - at < len) return std::nullopt;
    cid->assign(datagram.begin() + static_cast<std::ptrdiff_t>(at),
                datagram.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  auto token_len = read_varint(datagram, at);
  if (!token_len || datagram.size() - at < *token_len) return std::nullopt;
  out.header.token.assign(datagram.begin() + static_cast<std::ptrdiff_t>(at),
                          datagram.begin() + static_cast<std::ptrdiff_t>(at + *token_len));
  at += static_cast<std::size_t>(*token_len);
  auto length = read_varint(datagram, at);
  const std::size_t pn_offset = at;
  if (!length || datagram.size() - pn_offset < *length || *length < kPnLen + kTagLen)
    return std::nullopt;
  const std::size_t end = pn_offset + static_cast<std::size_t>(*length);

  Bytes head(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(pn_offset + kPnLen));
  const auto mask = header_mask(keys, datagram.data() + pn_offset + kPnLen);
  head[0] ^= mask[0] & 0x0f;
  const std::size_t pn_len = (head[0] & 3) + 1;
  head.resize(pn_offset + pn_len);
  std::uint64_t pn = 0;
  for (std::size_t i = 0; i < pn_len; ++i) {
    head[pn_offset + i] ^= mask[1 + i];
    pn = (pn << 8) | head[pn_offset + i];
  }
  out.header.packet_number = static_cast<std::uint32_t>(pn);

  gnutls_aead_cipher_hd_t aead = nullptr;
  const auto key = datum(keys.key);
  check(gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key), "aead init");
  const auto n = nonce(keys, pn);
  const std::size_t sealed_len = end - pn_offset - pn_len;
  out.frames.resize(sealed_len);
  std::size_t plain_len = out.frames.size();
  const int rv = gnutls_aead_cipher_decrypt(aead, n.data(), n.size(), head.data(), head.size(),
                                            kTagLen, datagram.data() + pn_offset + pn_len,
                                            sealed_len, out.frames.data(), &plain_len);
  gnutls_aead_cipher_deinit(aead);
  if (rv < 0) return std::nullopt;
  out.frames.resize(plain_len);
  out.size = end;
  return out;
}

Bytes crypto_frame(std::uint64_t offset, std::span<const std::uint8_t> data) {
  Bytes frame{0x06};
  append_varint(frame, offset);
  append_varint(frame, data.size());
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

std::optional<std::uint64_t> connection_close_code(std::span<const std::uint8_t> frames) {
  std::size_t at = 0;
  while (at < frames.size()) {
    auto type = read_varint(frames, at);
    if (!type) return std::nullopt;
    switch (*type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:  // ACK
      case 0x03: {
        for (int i = 0; i < 2; ++i)  // largest acknowledged, delay
          if (!read_varint(frames, at)) return std::nullopt;
        auto ranges = read_varint(frames, at);
        if (!ranges || !read_varint(frames, at)) return std::nullopt;
        for (std::uint64_t i = 0; i < 2 * *ranges; ++i)
          if (!read_varint(frames, at)) return std::nullopt;
        if (*type == 0x03)
          for (int i = 0; i < 3; ++i)
            if (!read_varint(frames, at)) return std::nullopt;
        break;
      }
      case 0x06: {  // CRYPTO
        auto offset = read_varint(frames, at);
        auto len = read_varint(frames, at);
        if (!offset || !len || frames.size() - at < *len) return std::nullopt;
        at += static_cast<std::size_t>(*len);
        break;
      }
      case 0x1c:  // CONNECTION_CLOSE (transport)
      case 0x1d:  // CONNECTION_CLOSE (application)
        return read_varint(frames, at);
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

struct HelloCapture {
  Bytes hello;
  const std::optional<Bytes>* transport_parameters = nullptr;
};

int capture_handshake(gnutls_session_t session, gnutls_record_encryption_level_t level,
                      gnutls_handshake_description_t htype, const void* data, std::size_t len) {
  auto* capture = static_cast<HelloCapture*>(gnutls_session_get_ptr(session));
  if (level == GNUTLS_ENCRYPTION_LEVEL_INITIAL && htype == GNUTLS_HANDSHAKE_CLIENT_HELLO) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    capture->hello.insert(capture->hello.end(), bytes, bytes + len);
  }
  return 0;
}

int ignore_extension(gnutls_session_t, const unsigned char*, std::size_t) { return 0; }

int send_transport_parameters(gnutls_session_t session, gnutls_buffer_t out) {
  auto* capture = static_cast<HelloCapture*>(gnutls_session_get_ptr(session));
  const Bytes& body = **capture->transport_parameters;
  return gnutls_buffer_append_data(out, body.data(), body.size());
}

}  // namespace

Bytes client_hello(const std::optional<Bytes>& transport_parameters) {
  HelloCapture capture;
  capture.transport_parameters = &transport_parameters;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;
  auto cleanup = [&] {
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  };
  try {
    check(gnutls_certificate_allocate_credentials(&cred), "credentials");
    check(gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA),
          "init");
    check(gnutls_priority_set_direct(
              session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr),
          "priority");
    check(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred), "credentials set");
    check(gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9), "server name");
    gnutls_session_set_ptr(session, &capture);
    gnutls_handshake_set_read_function(session, capture_handshake);
    if (transport_parameters) {
      check(gnutls_session_ext_register(
                session, "QUIC Transport Parameters", NGTCP2_TLSEXT_QUIC_TRANSPORT_PARAMETERS_V1,
                GNUTLS_EXT_TLS, ignore_extension, send_transport_parameters, nullptr, nullptr,
                nullptr, GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE),
            "extension");
    }
    // Nothing comes back: the handshake stops, waiting for the server, once the hello is out.
    const int rv = gnutls_handshake(session);
    if (rv != GNUTLS_E_AGAIN) check(rv < 0 ? rv : GNUTLS_E_INTERNAL_ERROR, "client hello");
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  if (capture.hello.empty()) throw std::runtime_error("no client hello written");
  return capture.hello;
}

Bytes client_transport_parameters(std::span<const std::uint8_t> scid) {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 100;
  params.initial_max_stream_data_bidi_local = 1 << 20;
  params.initial_max_stream_data_bidi_remote = 1 << 20;
  params.initial_max_stream_data_uni = 1 << 20;
  params.initial_max_data = 1 << 24;
  params.max_idle_timeout = 2'000'000'000;
  ngtcp2_cid_init(&params.initial_scid, scid.data(), scid.size());
  Bytes out(256);
  const auto n = ngtcp2_encode_transport_params(out.data(), out.size(),
                                                NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO, &params);
  if (n < 0)
    throw std::runtime_error(std::string("transport parameters: ") +
                             ngtcp2_strerror(static_cast<int>(n)));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace quillmere::transport::testing
