// What the POSIX and Windows pipe servers share: the failure texts.
#include "quillmere/ipc/server.hpp"

#include <fmt/format.h>

namespace quillmere::ipc::server {

std::string text(const ServerError& error) {
  switch (error.kind) {
    case ServerError::Kind::InUse:
      return fmt::format("the Configurator pipe {} is held by another server", error.path);
    case ServerError::Kind::Folder:
      return fmt::format("the folder of the Configurator pipe {} is unsafe: {}", error.path,
                         error.detail);
    case ServerError::Kind::Create:
      return fmt::format("could not create the Configurator pipe {}: {}", error.path,
                         error.detail.empty() ? error.error.message() : error.detail);
    case ServerError::Kind::Accept:
      return fmt::format("could not accept a client of the Configurator pipe {}: {}", error.path,
                         error.error.message());
  }
  return "the Configurator pipe failed";
}

}  // namespace quillmere::ipc::server
