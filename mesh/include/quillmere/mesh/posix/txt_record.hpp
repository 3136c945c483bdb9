#pragma once
// A DNS-SD text record read from its wire bytes the way LAN discovery reads the records it
// resolves: through avahi's parser, then our reading of the properties. Linux only (the avahi
// back-end); the fuzz target of the text record drives it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillmere/mesh/discovery.hpp"

namespace quillmere::mesh::avahi {

// The record's properties in the order they were written; none when the bytes are not a text
// record (a length that runs past the end).
std::optional<std::vector<TxtProperty>> read_txt_record(std::span<const std::uint8_t> bytes);

}  // namespace quillmere::mesh::avahi
