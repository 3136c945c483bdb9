#pragma once
// Reading the registers of mesh.json one by one. A register this build cannot read (a kind it
// does not know, a payload of another shape, a missing member) is dropped by itself with a
// warning, so that the rest of the file still loads.

#include <filesystem>
#include <optional>

#include "quillmere/base/json_fwd.hpp"
#include "quillmere/protocol/registers_json.hpp"

namespace quillmere::mesh::storage {

// Reads one element of the stored `registers` list. On failure it logs the warning "dropped a
// stored Mesh setting this build cannot read" (target quillmere_core::mesh::replica::storage,
// fields `kind` (the kind named by the element's key, when it names one), `error` and `path`,
// each cut to a few kilobytes like every log field) and gives nothing. Only the form is checked: a
// register whose value does not fit its key is returned as read, for the replica's consistency
// check to decide.
std::optional<protocol::registers::Register> read_stored_register(
    base::json::HeldValue element, const std::filesystem::path& path);

}  // namespace quillmere::mesh::storage
