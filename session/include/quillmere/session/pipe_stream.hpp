#pragma once
// The link's byte streams over the pipe ends of this process: blocking reads and writes on a file
// descriptor (Linux) or a pipe HANDLE (Windows). Each stream owns its end and closes it when it
// goes.

#include <cstdint>
#include <memory>

#include "quillmere/session/frames.hpp"

namespace quillmere::session::link {

// A pipe end: a file descriptor, or a HANDLE's value.
using PipeHandle = std::intptr_t;

std::unique_ptr<ByteInput> pipe_input(PipeHandle handle);
// A write to a pipe whose reader is gone fails; it never raises a signal.
std::unique_ptr<ByteOutput> pipe_output(PipeHandle handle);

// This process's standard input and output as pipe ends (descriptors 0 and 1; on Windows the
// handles GetStdHandle gives, which the starter chose and which are never 0 and 1).
PipeHandle standard_input();
PipeHandle standard_output();

}  // namespace quillmere::session::link
