#pragma once
// The Configurator's end of the pipe: the failures of the link to the service, the byte stream a
// connection runs over, and opening the service's pipe. The system calls sit behind PipeStream
// and open_pipe; the build picks the Unix-socket form or the Windows named-pipe form.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/configurator_kit/group_records.hpp"

namespace quillmere::configurator_kit {

using Bytes = std::vector<std::uint8_t>;

// A failure of the link to the service, by kind. Io, NotFound, Closed and Refused are all I/O
// failures (LinkError::io()).
struct LinkError {
  enum class Kind : std::uint8_t {
    Io,            // reading or writing the stream failed, or it ended inside a frame
    NotFound,      // a folder on the pipe's path does not exist
    Closed,        // "The connection to the Node ended."
    Refused,       // "The Node refused the subscription."
    InvalidData,   // an oversized frame, an answer that did not decode
    Unwritable,    // a request that cannot be written (a number in it is not finite)
    Timeout,       // the pipe did not become available in time
    AccessDenied,  // opening the pipe was refused, or its server is not who it must be
    Cancelled,     // the caller cancelled the operation
    Disposed,      // the stream was used after it was closed
  };
  Kind kind = Kind::Io;
  std::string message;
  // Refused: the failure the service answered the subscription with, if any.
  std::optional<IpcFailure> refusal;

  bool io() const {
    return kind == Kind::Io || kind == Kind::NotFound || kind == Kind::Closed ||
           kind == Kind::Refused;
  }

  static LinkError closed() { return {Kind::Closed, "The connection to the Node ended.", {}}; }
  static LinkError refused(std::optional<IpcFailure> failure) {
    return {Kind::Refused, "The Node refused the subscription.", std::move(failure)};
  }
  static LinkError cancelled() { return {Kind::Cancelled, "the operation was cancelled", {}}; }
  static LinkError invalid_data(std::string message) {
    return {Kind::InvalidData, std::move(message), {}};
  }
  static LinkError unwritable(std::string message) {
    return {Kind::Unwritable, std::move(message), {}};
  }
  friend bool operator==(const LinkError&, const LinkError&) = default;
};

template <class T>
using LinkResult = std::expected<T, LinkError>;

// A duplex byte stream to the service. One reader and one writer may work at once; close() may
// be called from any thread.
class PipeStream {
 public:
  virtual ~PipeStream() = default;
  // Reads at least one byte into `into`; 0 at the clean end of the stream.
  virtual asio::awaitable<LinkResult<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;
  // Writes every byte. Once started, a write is not cut short by cancellation: half a frame on
  // the stream would garble every frame after it. One write at a time (the connection's write
  // lock), beside at most one read.
  virtual asio::awaitable<LinkResult<void>> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Ends the stream in both directions: a read in progress ends as at the end of the stream, and
  // later writes fail.
  virtual void close() = 0;
};

// Opening the pipe gives up after this long while the pipe is absent or busy.
inline constexpr std::int64_t pipe_connect_timeout_ms = 2000;

// The pipe the Configurator connects to. Linux: the socket $QUILLMERE_IPC names when it is set
// and not empty, else the service's socket. Windows: the name after "\\.\pipe\" (see
// windows_pipe_name) of $QUILLMERE_IPC.
std::string resolve_pipe_name();

// The Windows rule on the variable's value: when it has at least 9 characters and begins with
// "\\.\pipe\" ("pipe" in any letter case), the rest after those 9; otherwise "quillmere".
std::string windows_pipe_name(std::optional<std::string_view> variable);

// Opens the pipe of that name (as resolve_pipe_name gives it), waiting up to 2000 ms while it is
// absent or busy (then Timeout); a refusal is AccessDenied at once. The server is checked after
// connecting: the service's pipe must be served by the system (root; LocalSystem on Windows), any
// other pipe by this user or the system; anyone else is AccessDenied.
asio::awaitable<LinkResult<std::unique_ptr<PipeStream>>> open_pipe(std::string name);

}  // namespace quillmere::configurator_kit
