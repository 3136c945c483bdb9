#pragma once
// Why mesh.json could not be opened. Apart from replica_storage.hpp so that the replica's own
// header names it without the JSON reader.

#include <string>

namespace quillmere::mesh::storage {

struct LoadError {
  enum class Kind { Read, InvalidData };
  Kind kind;
  // The storage failure (naming the file), or the JSON reader's text followed by the path in
  // parentheses.
  std::string message;

  // "could not read /d/mesh.json: ...", "/d/mesh.json is a FIFO, not a regular file", or
  // "invalid data: {reader's text} (/d/mesh.json)"
  std::string text() const;
};

}  // namespace quillmere::mesh::storage
