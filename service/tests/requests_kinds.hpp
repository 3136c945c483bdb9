#pragma once
// Every kind of pipe request once, with what the request handler answers with the Node stopped
// and running; the table is compiled once, in requests_kinds.cpp.

#include <vector>

#include "quillmere/ipc/requests.hpp"

namespace quillmere::service::testing {

inline constexpr const char* connection_kind =
    "Error other: This request belongs to a Configurator connection";

struct Case {
  const char* name;
  ipc::IpcRequest request;
  const char* stopped;
  const char* running;  // nullptr: as stopped
};

// Every kind once, in the variant's order (RemoveNode last, as it ends the service's Node for
// good).
std::vector<Case> all_kinds();

}  // namespace quillmere::service::testing
