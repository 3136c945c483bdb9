#pragma once
// The declaration's YAML text as a generic value tree (null, boolean, u64, i64, f64, string,
// sequence, mapping with string keys in document order).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "quillmere/base/json_read.hpp"

namespace quillmere::package {

// Bounds on what one declaration may expand to. A package is at most 1 MiB, but aliases can
// repeat what an anchor holds any number of times, so the tree is bounded by what it holds once
// every alias is expanded, and nesting by a depth that keeps the parser's recursion short.
inline constexpr std::size_t max_yaml_depth = 64;
inline constexpr std::size_t max_yaml_values = 65536;
inline constexpr std::size_t max_yaml_text_bytes = 2 * 1024 * 1024;

// Reads exactly one YAML document (no document at all reads as null). Plain scalars are typed by
// the YAML 1.2 core schema: null, booleans, integers (decimal, 0x, 0o) as u64 when not negative
// and as i64 when negative, and floats (.inf, .nan included); quoted and block scalars are
// strings. A repeated key in one mapping, a mapping key that is not a scalar, an alias of a node
// still being read and an explicit tag other than the core ones are refused. The error is the
// reader's message with its place ("... at line L column C").
std::expected<base::json::HeldValue, std::string> parse_yaml(std::string_view text);

// The text of a number of the tree as YAML writes it: 3, -1, 2.0, .inf, -.inf, .nan.
std::string number_text(const base::json::HeldValue& number);

}  // namespace quillmere::package
