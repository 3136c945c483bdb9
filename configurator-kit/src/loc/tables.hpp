#pragma once
// The two text tables. Each holds every id once, at the place of its value, so a lookup is an
// index; the static_asserts beside the tables keep that true.

#include <array>
#include <cstddef>
#include <string_view>

#include "quillmere/configurator_kit/loc/msg.hpp"

namespace quillmere::configurator_kit::loc_tables {

struct EnglishEntry {
  Msg id;
  std::string_view name;  // the id's name, for diagnostics and tests
  std::string_view text;
};

struct OverlayEntry {
  Msg id;
  std::string_view text;
};

template <class Entry, std::size_t N>
constexpr bool in_id_order(const std::array<Entry, N>& table) {
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<std::size_t>(table[i].id) != i) return false;
  return true;
}

extern const std::array<EnglishEntry, msg_count> english;
extern const std::array<OverlayEntry, msg_count> russian;

}  // namespace quillmere::configurator_kit::loc_tables
