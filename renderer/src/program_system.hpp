#pragma once
// What the renderer program needs of its system: reading its input, standard error, and ending
// the process with its 32-bit status where the supervisor finds it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillmere::renderer::system {

// Reads at most `size` bytes of `fd` into `data`: the count, 0 at the end of input (a pipe whose
// writer has gone counts as the end), or the failure's description.
std::expected<std::size_t, std::string> read_input(int fd, char* data, std::size_t size);

// Writes the text to standard error, as far as it goes.
void write_error(std::string_view text);

// Hands the status to the supervisor and ends the process at once.
[[noreturn]] void exit_with(std::uint32_t status);

// Blocks the calling thread for good (while another thread ends the process).
[[noreturn]] void wait_forever();

}  // namespace quillmere::renderer::system
