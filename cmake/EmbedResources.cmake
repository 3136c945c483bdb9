# Writes a C++ source that carries files built in, as byte arrays, and a fixed table of their
# names; the program finds a resource by its exact name in that table and nowhere else.
#   cmake -DOUTPUT=file.cpp -DNAMESPACE=ns -DFUNCTION=name -DHEADER=include/path.hpp
#         -DBASE=folder -DFILES="a|b" -P EmbedResources.cmake
# Each resource's name is its path below BASE, with forward slashes.
string(REPLACE "|" ";" FILES "${FILES}")
set(text "// Generated from the files of ${BASE} by cmake/EmbedResources.cmake; do not edit.\n")
string(APPEND text "#include \"${HEADER}\"\n\n#include <array>\n#include <cstdint>\n#include <optional>\n#include <span>\n#include <string_view>\n\n")
string(APPEND text "namespace ${NAMESPACE} {\n\nnamespace {\n\n")
set(index 0)
set(entries "")
foreach(file IN LISTS FILES)
  file(RELATIVE_PATH name ${BASE} ${file})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  # An empty file still makes an array of one byte; its size stays 0.
  if(size EQUAL 0)
    set(bytes "0x00,")
  endif()
  string(APPEND text "const std::uint8_t resource_${index}[] = {\n${bytes}};\n\n")
  string(APPEND entries "    Entry{\"${name}\", std::span<const std::uint8_t>(resource_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND text "struct Entry {\n  std::string_view name;\n  std::span<const std::uint8_t> bytes;\n};\n\n")
string(APPEND text "const std::array<Entry, ${index}> entries = {\n${entries}};\n\n}  // namespace\n\n")
string(APPEND text "std::optional<std::span<const std::uint8_t>> ${FUNCTION}(std::string_view name) {\n")
string(APPEND text "  for (const auto& entry : entries)\n    if (entry.name == name) return entry.bytes;\n")
string(APPEND text "  return std::nullopt;\n}\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
