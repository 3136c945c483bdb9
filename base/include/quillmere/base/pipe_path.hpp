#pragma once
// Where the Configurator pipe is: the rule the service's pipe server and the Configurator's pipe
// client share. On Linux the pipe is a Unix domain socket, on Windows a named pipe.

#include <string>

namespace quillmere::base {

// The pipe name of the service: the socket every user of this machine may connect to
// ("\\.\pipe\quillmere" on Windows).
std::string default_pipe_name();
// The pipe name of a console Node: $QUILLMERE_IPC verbatim when it is set (an empty value gives
// an empty name, which the server refuses), else "quillmere.sock" in $XDG_RUNTIME_DIR (empty when
// that is not set either); on Windows else the default name.
std::string pipe_name();

}  // namespace quillmere::base
