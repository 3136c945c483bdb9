#pragma once
// The service as the Configurator pipe server sees it.

#include <memory>

#include "quillmere/ipc/server.hpp"

namespace quillmere::service {

struct ServiceState;

// The pipe's view of the state: every request goes to requests::handle_connection_request (after
// every request the firewall rules are reconciled and the parts it may have changed are marked),
// and subscriptions compare requests::collect_parts: the marked parts after a request, every part
// after a new replica view.
std::shared_ptr<ipc::server::PipeService> pipe_service(std::shared_ptr<ServiceState> state);

}  // namespace quillmere::service
