// What the POSIX and Windows pipe servers share: the failure texts.
#include "quillmere/ipc/server.hpp"

#include <fmt/format.h>

namespace quillmere::ipc::server {

namespace {

// "Configurator pipe {path}", or without the path when there is none (no socket path was set).
std::string pipe_named(const std::string& path) {
  if (path.empty()) return "Configurator pipe";
  return fmt::format("Configurator pipe {}", path);
}

}  // namespace

asio::awaitable<PartialSnapshot> PipeService::collect_parts(Parts which) {
  auto collecting = collect_snapshot();
  Snapshot whole = co_await std::move(collecting);
  PartialSnapshot out;
  out.catalogue_generation = whole.catalogue_generation;
  for (std::size_t i = 0; i < whole.events.size() && i < part_count; ++i)
    if (which.has(i)) out.events[i] = std::move(whole.events[i]);
  co_return out;
}

std::string text(const ServerError& error) {
  const std::string pipe = pipe_named(error.path);
  switch (error.kind) {
    case ServerError::Kind::InUse:
      return fmt::format("the {} is held by another server", pipe);
    case ServerError::Kind::Folder:
      return fmt::format("the folder of the {} is unsafe: {}", pipe, error.detail);
    case ServerError::Kind::Create:
      return fmt::format("could not create the {}: {}", pipe,
                         error.detail.empty() ? error.error.message() : error.detail);
    case ServerError::Kind::Accept:
      return fmt::format("could not accept a client of the {}: {}", pipe, error.error.message());
  }
  return "the Configurator pipe failed";
}

}  // namespace quillmere::ipc::server
