#pragma once
// Reading one Portal package: a zip archive of at most 1,048,576 bytes whose stored entries are
// "portal.yaml", "portal.frag.glsl", then "portal.metallib" and/or "portal.dxbc", in this order
// and nothing else. The reader is a pure function of the bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/package/declaration.hpp"

namespace quillmere::package {

inline constexpr std::size_t max_package_bytes = 1048576;

inline constexpr std::string_view declaration_entry = "portal.yaml";
inline constexpr std::string_view source_entry = "portal.frag.glsl";
inline constexpr std::string_view metallib_entry = "portal.metallib";
inline constexpr std::string_view dxbc_entry = "portal.dxbc";

// What can be shown of a package, also of one that fails to read.
struct PackageHeader {
  std::optional<std::string> name;
  std::optional<std::string> version;  // as written
  std::optional<std::uint32_t> interface_version;
  friend bool operator==(const PackageHeader&, const PackageHeader&) = default;

  // From a parsed declaration tree: a name that is not blank once trimmed (kept untrimmed), a
  // version that parses (kept as written), an interface that fits 32 bits.
  static PackageHeader from_value(const base::json::HeldValue& tree);
};

// Why a package cannot be used: exactly one of the three.
struct PackageError {
  struct InvalidDeclaration {
    DeclarationError error;
    PackageHeader header;
    friend bool operator==(const InvalidDeclaration&, const InvalidDeclaration&) = default;
  };
  struct TooLarge {
    std::uint64_t size = 0;
    std::uint64_t limit = max_package_bytes;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  struct InvalidArchive {
    std::string message;
    friend bool operator==(const InvalidArchive&, const InvalidArchive&) = default;
  };

  std::variant<InvalidDeclaration, TooLarge, InvalidArchive> value;
  friend bool operator==(const PackageError&, const PackageError&) = default;

  // The header a failing declaration carried, if any.
  const PackageHeader* header() const;
};
// "portal.yaml: {}", "the file is {} bytes, over the limit of {}", "not a valid archive: {}"
std::string text(const PackageError& error);

// A package read well; built once, then only read (shared by whoever draws or previews it).
struct Package {
  Declaration declaration;
  std::string yaml;
  std::string source;
  std::optional<std::vector<std::uint8_t>> metallib;
  std::optional<std::vector<std::uint8_t>> dxbc;

  PackageHeader header() const;
};

// Reads and checks a whole package file. Any fault of the archive is reported before the
// declaration is read.
[[nodiscard]] std::expected<Package, PackageError> read_package(
    std::span<const std::uint8_t> bytes);

// The declaration steps alone: the YAML text, its interface, the typed reading and the rules.
[[nodiscard]] std::expected<Declaration, PackageError::InvalidDeclaration> read_declaration(
    std::string_view yaml);

}  // namespace quillmere::package
