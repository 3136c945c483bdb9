#pragma once
// The join flow's records as the Configurator pipe carries them: the pipe code of a join failure,
// the join status and a pending request. The mesh keeps its own records free of the pipe; the
// service, which speaks both, maps them here.

#include <optional>
#include <string_view>

#include "quillmere/base/clock.hpp"
#include "quillmere/ipc/responses.hpp"
#include "quillmere/mesh/joining_types.hpp"

namespace quillmere::service {

// A join failure as the Configurator pipe reports it.
ipc::IpcFailureCode pipe_code(mesh::JoinCode code);
ipc::IpcFailure pipe_failure(const mesh::JoinFailure& failure);

// "invalid_address", "host_not_found", ...: the name of its pipe code.
std::string_view code_name(mesh::JoinCode code);

// The status as the Configurator pipe shows it (none while no join is shown);
// `expires_in_secs` is counted from `now`, rounded up, never below 0.
std::optional<ipc::JoinStatus> pipe_join_status(const mesh::JoinStatus& status,
                                                base::clock::TimePoint now);

// One pending request as the Configurator pipe lists it.
ipc::JoinRequestStatus pipe_join_request(const mesh::PendingJoin& pending,
                                         base::clock::TimePoint now);

}  // namespace quillmere::service
