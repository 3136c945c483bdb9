#pragma once
// The transport between Nodes: an endpoint that both listens and dials, connections with
// bidirectional and unidirectional streams, and the failure value shared by everything in
// transport/. Two implementations stand behind these interfaces: the QUIC endpoint
// (quic_endpoint.hpp, one UDP socket per Node, TLS 1.3 with the Node certificate on both sides) and
// the in-memory transport (testing/memory_transport.hpp) that unit tests of the layers above use.
//
// Contract shared by every implementation:
//
// Threads and executors
// - Endpoint, Connection and stream objects may be used from any thread of the io_context; the
//   implementation synchronises internally. Every awaitable resumes its caller on the caller's
//   own executor.
// - One task at a time reads a RecvStream and one task at a time writes a SendStream (the link's
//   reader task and writer task); the two halves of a bidirectional stream are independent.
//
// Cancellation
// - Every awaitable supports terminal cancellation through the awaiting coroutine's cancellation
//   slot, which is how callers put time limits on operations (awaitable_operators `||` with a
//   timer). A cancelled operation completes promptly with TransportError kind Other and the text
//   "operation cancelled" (accept() then gives nothing, closed() gives the close reason if there
//   is one, else CloseInfo{Local, 0, "operation cancelled"}, and wait_idle() simply returns). Bytes
//   already consumed by a cancelled read are lost, so callers treat a
//   cancelled read like any other read failure: the end of that stream.
//
// Lifetimes
// - Endpoints and connections are shared (std::shared_ptr); streams are owned by one task
//   (std::unique_ptr). A stream keeps its connection alive; a connection keeps what it needs of
//   its endpoint alive, so no object dangles when another is dropped first.
// - Dropping the last handle of a connection that is still open (no Connection handle and no
//   stream left) closes it with code 0 and an empty reason.
// - Dropping a SendStream that was not finished resets it with code 0; dropping a RecvStream
//   before its end stops it with code 0.
//
// Connections
// - connect() and accept() give only established connections: the TLS handshake has completed,
//   both sides' certificates (if any) are known and peer_certificates() is final. No certificate
//   is validated here; trust is decided above this layer by the fingerprint of the presented
//   certificate. A peer that presented no certificate is not a failure at this layer.
// - Close codes are QUIC application error codes (0 for ordinary ends, 1 for refusals on Mesh
//   connections); the code and the reason text reach the peer, whose close_reason() then reports
//   CloseOrigin::Peer with them. The first close wins; later calls of close() do nothing.
// - An implementation may cut a reason text to what fits into one packet (at least 512 bytes are
//   always kept).
// - After the connection ended, every stream operation fails: opening or accepting with kind
//   Transport, reads with kind Read, writes with kind Write, each carrying `close` and the close's
//   text as its detail.
//
// Streams
// - A stream the peer opened becomes acceptable once the peer has written to it or finished it:
//   opening a stream sends nothing by itself (so the opening side always speaks first). Streams
//   are accepted in the order they were opened.
// - Opening a stream waits while the peer's limit of concurrent streams (100 of each kind on QUIC)
//   is reached.
// - write() waits until the stream can take at least one byte (flow control, send buffer), takes
//   as many as it can and reports how many. Taken bytes are delivered reliably and in order unless
//   the stream is reset or the connection ends.
// - Data waiting on a bidirectional stream (a link's or a join's messages) is sent before any
//   waiting on a unidirectional stream (a Copy); streams of one kind take turns.
// - try_write() takes what fits at once and never waits; the bytes it took are sent as write()'s.
// - finish() queues the end of the stream behind everything written; acknowledged() waits until
//   the peer has received all of it including the end.
// - read() waits for at least one byte and returns how many it placed into the buffer; 0 means the
//   peer finished the stream and every byte was read. The buffer must not be empty.
// - Texts of stream failures: a read of a stream the peer reset fails with kind Read "stream reset
//   by peer (code {})"; a write to a stream the peer stopped fails with kind Write "stream stopped
//   by peer (code {})"; a write after finish() or reset() fails with kind Write "stream already
//   finished".

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <quillmere/base/socket_addr.hpp>
#include <quillmere/protocol/frame.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::transport {

// Every Node dials with this server name whatever the peer's own name or address.
inline constexpr std::string_view SERVER_NAME = "localhost";
// Sent as the max_idle_timeout transport parameter; a silent peer is given up after this long.
inline constexpr std::chrono::milliseconds MAX_IDLE_TIMEOUT{2000};
// An otherwise idle connection sends a keep-alive packet after this long without traffic.
inline constexpr std::chrono::milliseconds KEEP_ALIVE_INTERVAL{500};

// How a connection ended.
enum class CloseOrigin : std::uint8_t {
  Local,     // this side called close() or closed the endpoint
  Peer,      // the peer closed it with an application code and a reason
  TimedOut,  // nothing arrived from the peer for the idle time-out (also: a handshake nobody
             // answered)
  Failed,    // the connection failed below the application: handshake failure, protocol
             // violation, a transport-level close from the peer, a stateless reset
};

struct CloseInfo {
  CloseOrigin origin = CloseOrigin::Local;
  // The application error code for Local and Peer; the QUIC transport error code for Failed;
  // 0 for TimedOut.
  std::uint64_t code = 0;
  // The reason text as sent (Local, Peer) or a description of the failure (Failed). It came
  // from the peer: it may be any bytes, not necessarily UTF-8.
  std::string reason;

  // "closed by peer: {reason} (code {code})", "closed locally: {reason} (code {code})",
  // "timed out", "connection failed: {reason}". An empty reason drops ": {reason}".
  std::string text() const;

  friend bool operator==(const CloseInfo&, const CloseInfo&) = default;
};

// The transport layer's failure. Nine kinds, each shown as a fixed prefix and the carried
// value's own text; Protocol carries the frame codec's failure, Other shows its text alone.
class TransportError {
 public:
  enum class Kind : std::uint8_t {
    Transport,
    Connect,
    Write,
    Read,
    ReadToEnd,
    Endpoint,
    Tls,
    Protocol,
    Other
  };

  static TransportError transport(std::string detail,
                                  std::optional<CloseInfo> close = std::nullopt);
  static TransportError transport(const CloseInfo& close);  // detail = close.text()
  static TransportError connect(std::string detail);
  static TransportError write(std::string detail, std::optional<CloseInfo> close = std::nullopt);
  static TransportError read(std::string detail, std::optional<CloseInfo> close = std::nullopt);
  static TransportError read_to_end(std::string detail,
                                    std::optional<CloseInfo> close = std::nullopt);
  static TransportError endpoint(std::string detail);
  static TransportError tls(std::string detail);
  static TransportError protocol(protocol::frame::FrameError error);
  static TransportError other(std::string detail);
  static TransportError cancelled();  // Other, "operation cancelled"

  Kind kind() const { return kind_; }
  // The carried value's own text (for Protocol the frame error's text), without the prefix.
  const std::string& detail() const { return detail_; }
  // Protocol only: the frame error, so a reader can tell an unsupported version from the rest.
  const std::optional<protocol::frame::FrameError>& frame_error() const { return frame_; }
  // When the failure comes from the end of the connection: how it ended.
  const std::optional<CloseInfo>& close() const { return close_; }

  // "transport: {}", "connect: {}", "write: {}", "read: {}", "stream: {}", "endpoint: {}",
  // "tls: {}", "protocol: {}", or the text alone for Other.
  std::string text() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  TransportError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_ = Kind::Other;
  std::string detail_;
  std::optional<protocol::frame::FrameError> frame_;
  std::optional<CloseInfo> close_;
};

std::string_view kind_name(TransportError::Kind kind);  // "Transport", "Connect", …

template <class T>
using Result = std::expected<T, TransportError>;

// The Node's certificate and PKCS#8 private key (DER). endpoint::build_configs (identity.hpp) has
// checked that GnuTLS takes them as a pair; the QUIC endpoint builds its TLS credentials from
// them when it binds. Tests of the in-memory transport may make up any bytes: it only presents
// `cert_der`, and an empty `cert_der` presents no certificate.
struct NodeIdentity {
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_pkcs8;

  friend bool operator==(const NodeIdentity&, const NodeIdentity&) = default;
};

class SendStream {
 public:
  virtual ~SendStream() = default;

  // Takes at least one byte of `data` (waiting while the stream cannot take any) and returns how
  // many it took. `data` must not be empty.
  virtual asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data) = 0;
  // Takes at once, without waiting, as many bytes of `data` as the stream can take now (possibly
  // none) and returns how many; fails as write() would. It is a write like any other: the caller
  // keeps to one writer at a time, but may call it from any thread, so that a sender can put its
  // bytes on the stream itself rather than hand them to the stream's writing task. An
  // implementation that cannot write without waiting takes nothing.
  virtual Result<std::size_t> try_write(std::span<const std::uint8_t> data);
  // Queues the end of the stream behind everything written.
  virtual asio::awaitable<Result<void>> finish() = 0;
  // Waits until the peer has received everything written and the end of the stream.
  virtual asio::awaitable<Result<void>> acknowledged() = 0;
  // Abandons the stream: unsent data is dropped and the peer's reads fail with `code`.
  virtual void reset(std::uint64_t code) = 0;
  virtual std::uint64_t id() const = 0;

  // Writes all of `data`, repeating write() from the first unwritten byte; bytes written before a
  // failure stay written.
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);
  // write_all's part that needs no wait: takes what try_write() takes, from the front of `data`
  // on, which is left holding the rest. Gives write_all's outcome once all of it was taken or a
  // write failed, nothing when the rest has to wait for write_all.
  std::optional<Result<void>> try_write_all(std::span<const std::uint8_t>& data);
};

class RecvStream {
 public:
  virtual ~RecvStream() = default;

  // Waits for data and places up to buffer.size() bytes; 0 means the end of the stream.
  virtual asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
  // What read() gives when it need not wait (data, the end of the stream or a failure), without
  // waiting; nothing when read() would wait. An implementation that cannot read without waiting
  // gives nothing. The buffer must not be empty.
  virtual std::optional<Result<std::size_t>> try_read(std::span<std::uint8_t> buffer);
  // Asks the peer to stop sending; its writes then fail with `code`.
  virtual void stop(std::uint64_t code) = 0;
  virtual std::uint64_t id() const = 0;

  // Fills the whole buffer. The end of the stream before it is full fails with kind Other
  // "unexpected EOF on stream"; a read failure keeps its kind Read. An empty buffer completes at
  // once without reading.
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buffer);
  // read_exact's part that needs no wait: fills `buffer` from the front with what try_read()
  // gives, leaving it the part still empty. Gives read_exact's outcome once the buffer is full or
  // the stream ended or failed, nothing when the rest has to wait for read_exact.
  std::optional<Result<void>> try_read_exact(std::span<std::uint8_t>& buffer);
  // Reads up to the end of the stream. More than `limit` bytes fail with kind ReadToEnd
  // "stream too long"; a read failure becomes kind ReadToEnd with the read failure's detail. The
  // buffer grows with the data that arrived, never to `limit` ahead of it.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit);
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

class Connection {
 public:
  virtual ~Connection() = default;

  virtual asio::awaitable<Result<BiStream>> open_bi() = 0;
  virtual asio::awaitable<Result<BiStream>> accept_bi() = 0;
  virtual asio::awaitable<Result<std::unique_ptr<SendStream>>> open_uni() = 0;
  virtual asio::awaitable<Result<std::unique_ptr<RecvStream>>> accept_uni() = 0;

  // The DER certificates the peer presented in the handshake, first its own; empty when it
  // presented none.
  virtual std::vector<std::vector<std::uint8_t>> peer_certificates() const = 0;
  virtual base::SocketAddr remote_address() const = 0;

  // Closes the connection with an application error code and a reason text that reach the peer.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // How the connection ended; nothing while it is open.
  virtual std::optional<CloseInfo> close_reason() const = 0;
  // Completes when the connection has ended (at once when it already has).
  virtual asio::awaitable<CloseInfo> closed() = 0;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // The address the endpoint actually uses (the bound port when port 0 was asked for). It is the
  // address that both accepts and dials, so peers see this port as the Node's.
  virtual base::SocketAddr local_address() const = 0;

  // Dials `address` and waits for the handshake. A connection that cannot start fails with kind
  // Connect (invalid address, endpoint closed); a handshake that fails, is refused or is not
  // answered within the idle time-out fails with kind Transport. No time limit of its own
  // beyond that.
  virtual asio::awaitable<Result<std::shared_ptr<Connection>>> connect(
      base::SocketAddr address, std::string_view server_name = SERVER_NAME) = 0;
  // The next incoming connection whose handshake completed; nothing once the endpoint is closed.
  // Incoming connections whose handshake failed are dropped here.
  virtual asio::awaitable<std::optional<std::shared_ptr<Connection>>> accept() = 0;

  // Closes every connection with `code` and `reason`, stops accepting (accept() gives nothing)
  // and refuses further dials with kind Connect.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // Completes when no connection of this endpoint is left (closing ones included).
  virtual asio::awaitable<void> wait_idle() = 0;
};

}  // namespace quillmere::transport
