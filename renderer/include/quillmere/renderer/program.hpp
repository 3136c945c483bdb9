#pragma once
// The Portal renderer program: it reads renderer messages, one JSON line each (LF or CR LF), on
// its standard input and hands them to the overlay engine on a thread of its own. It takes no
// arguments and writes nothing to standard output; its exit status says why it ended.
//
// Linux exit statuses are 8 bits wide, so there the program also writes its whole 32-bit status,
// four bytes little-endian, to the status pipe before it ends, when it was started with one (the
// file descriptor named by QUILLMERE_PORTAL_STATUS_FD); the supervisor reads that first. A Windows
// exit code holds the whole status.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/renderer/engine.hpp"

namespace quillmere::renderer {

// Exit statuses.
inline constexpr std::uint32_t status_clean = 0;          // end of input, nothing failed
inline constexpr std::uint32_t status_input_failed = 1;   // bad input or the program's own start
inline constexpr std::uint32_t status_engine_failed = 2;  // an engine failure without a code
inline constexpr std::uint32_t status_engine_gone = 3;    // the engine ended while input went on
// A program whose shader could not be created: these bits with its revision's low 28 bits.
inline constexpr std::uint32_t status_program_failed = 0xF0000000;

inline constexpr std::string_view status_fd_variable = "QUILLMERE_PORTAL_STATUS_FD";
// A folder named here receives the first `recorded_frames_limit` frames that windows without
// composition show, as "frame-{sequence}-{x}-{y}.png" (six digits of sequence from 000000, the
// window's place on the virtual screen), so that a picture of the screen can be checked against
// what the renderer drew.
inline constexpr std::string_view frames_variable = "QUILLMERE_PORTAL_FRAMES";
inline constexpr std::uint32_t recorded_frames_limit = 600;

// The engine's frame hook that writes the frames into the folder.
std::function<void(WindowId, std::int32_t, std::int32_t, const Image&)> frame_recorder(
    std::string folder);

// The status an engine that ended this way gives the process.
std::uint32_t engine_status(const EngineEnd& end);

// Why the reader stopped.
struct ReadFailure {
  enum class Kind : std::uint8_t { Read, NotUtf8, Message, EngineGone } kind;
  std::string text;
};

// Reads lines from `fd` until its end (a closed pipe counts as the end) and sends each message;
// the first bad line, a read error or an engine that is gone ends it.
[[nodiscard]] std::expected<void, ReadFailure> read_messages(int fd, MessageQueue& queue);

// Sends Stop, which also wakes the engine.
void stop_engine(MessageQueue& queue);

// The whole program: starts the engine thread "windows-portal" (the build's device, simulated
// windows), reads standard input, and ends the process with its status. Does not return.
[[noreturn]] void main();

// Ends the process at once with this status (once, whichever thread comes first).
[[noreturn]] void end_process(std::uint32_t status);

}  // namespace quillmere::renderer
