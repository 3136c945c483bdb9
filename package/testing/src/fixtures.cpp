#include "quillmere/package_testing/fixtures.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <fstream>
#include <stdexcept>

namespace quillmere::package::testing {

namespace {

[[noreturn]] void fail(std::string_view what, zip_error_t* error) {
  throw std::runtime_error(fmt::format("{}: {}", what, zip_error_strerror(error)));
}

}  // namespace

std::vector<std::uint8_t> write_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!target) fail("buffer", &error);
  zip_source_keep(target);
  zip_t* za = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  if (!za) fail("open", &error);
  for (const ZipEntry& e : entries) {
    zip_int64_t index = 0;
    if (e.directory) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* data = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      if (!data) fail("entry", zip_get_error(za));
      index = zip_file_add(za, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(data);
    }
    if (index < 0) fail("add", zip_get_error(za));
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index),
                             e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    zip_file_set_mtime(za, static_cast<zip_uint64_t>(index), 0, 0);
    if (e.encrypted && zip_file_set_encryption(za, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256,
                                               "secret") != 0)
      fail("encryption", zip_get_error(za));
  }
  if (zip_close(za) != 0) fail("close", zip_get_error(za));

  zip_source_open(target);
  zip_source_seek(target, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(target);
  zip_source_seek(target, 0, SEEK_SET);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  zip_source_read(target, bytes.data(), bytes.size());
  zip_source_close(target);
  zip_source_free(target);
  return bytes;
}

std::string declaration_yaml(std::string_view name, std::string_view version,
                             std::string_view platforms) {
  std::string yaml = fmt::format(
      "name: {}\n"
      "version: {}\n"
      "interface: 2\n"
      "order: 0\n"
      "style:\n"
      "  - key: speed\n"
      "    label: Speed\n"
      "    min: 0\n"
      "    max: 10\n"
      "    unit: \"%\"\n"
      "    default: 4\n"
      "slots:\n"
      "  - key: glow\n"
      "    label: Glow\n"
      "palettes:\n"
      "  - name: Default\n"
      "    colors:\n"
      "      glow: [255, 128, 0]\n"
      "optIns: []\n",
      name, version);
  if (!platforms.empty()) yaml += fmt::format("platforms:\n  {}\n", platforms);
  return yaml;
}

std::vector<std::uint8_t> windows_package(std::string_view name, std::string_view version) {
  return write_zip({{"portal.yaml", declaration_yaml(name, version)},
                    {"portal.frag.glsl", std::string(fixture_source)},
                    {"portal.dxbc", std::string(fixture_dxbc)}});
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace quillmere::package::testing
