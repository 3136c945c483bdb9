#include "quillmere/package/package.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/utf8.hpp"
#include "yaml.hpp"

namespace quillmere::package {

namespace {

PackageError archive_error(std::string message) {
  return PackageError{PackageError::InvalidArchive{std::move(message)}};
}

std::string zip_text(zip_error_t* error) { return zip_error_strerror(error); }

// An entry name for a message: bytes that are not UTF-8 become U+FFFD.
std::string shown_name(std::string_view raw) {
  if (base::utf8::valid(raw)) return std::string(raw);
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t len = 1;
    for (std::size_t n = 4; n >= 1; --n) {
      if (i + n <= raw.size() && base::utf8::valid(raw.substr(i, n))) {
        len = n;
        break;
      }
    }
    if (base::utf8::valid(raw.substr(i, len))) {
      out.append(raw.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

// ASCII white space as the emptiness rule counts it (vertical tab is content).
bool blank(const std::vector<std::uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) {
    return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
  });
}

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The names in the fixed order: 1 and 2 always, then the programs in this order.
std::optional<PackageError> check_names(const std::vector<std::string>& names) {
  if (names.empty()) return archive_error(fmt::format("\"{}\" is missing", declaration_entry));
  const auto misplaced = [&](std::size_t number, std::string_view expected) {
    return archive_error(fmt::format("entry {} is \"{}\", expected \"{}\"", number,
                                     shown_name(names[number - 1]), expected));
  };
  if (names[0] != declaration_entry) return misplaced(1, declaration_entry);
  if (names.size() == 1) return archive_error(fmt::format("\"{}\" is missing", source_entry));
  if (names[1] != source_entry) return misplaced(2, source_entry);
  if (names.size() == 2)
    return archive_error(fmt::format("it holds no program ({} or {})", metallib_entry, dxbc_entry));
  constexpr std::array<std::string_view, 2> programs{metallib_entry, dxbc_entry};
  std::size_t next = 0;  // the first program name not yet passed
  for (std::size_t i = 2; i < names.size(); ++i) {
    const auto found =
        std::find(programs.begin() + static_cast<std::ptrdiff_t>(next), programs.end(), names[i]);
    if (found == programs.end()) {
      return archive_error(fmt::format(
          "entry {} is \"{}\"; a package holds {}, {}, {}, {} in this order", i + 1,
          shown_name(names[i]), declaration_entry, source_entry, metallib_entry, dxbc_entry));
    }
    next = static_cast<std::size_t>(found - programs.begin()) + 1;
  }
  return std::nullopt;
}

// One entry's bytes: stored, at most the package limit, its CRC-32 checked at its end.
std::expected<std::vector<std::uint8_t>, PackageError> read_entry(zip_t* za, zip_uint64_t index,
                                                                  const std::string& name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0)
    return std::unexpected(archive_error(zip_text(zip_get_error(za))));
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(za, index, 0));
  if (!file) return std::unexpected(archive_error(zip_text(zip_get_error(za))));
  if (!(st.valid & ZIP_STAT_COMP_METHOD) || st.comp_method != ZIP_CM_STORE)
    return std::unexpected(
        archive_error(fmt::format("\"{}\" is compressed; entries are stored", shown_name(name))));
  const auto unreadable = [&](std::string_view why) {
    return std::unexpected(
        archive_error(fmt::format("\"{}\" is unreadable: {}", shown_name(name), why)));
  };
  const std::string too_large = fmt::format("larger than {} bytes", max_package_bytes);
  if ((st.valid & ZIP_STAT_SIZE) && st.size > max_package_bytes) return unreadable(too_large);
  // Read in place: sized from the directory, grown (never past one byte over the limit) should
  // the entry hold more than it says; the CRC-32 is checked when the read reaches the end.
  const std::size_t ceiling = max_package_bytes + 1;
  std::vector<std::uint8_t> bytes(
      std::min((st.valid & ZIP_STAT_SIZE) ? static_cast<std::size_t>(st.size) + 1 : 4096, ceiling));
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got == ceiling) return unreadable(too_large);
      bytes.resize(std::min(bytes.size() * 2, ceiling));
    }
    const zip_int64_t n = zip_fread(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) return unreadable(zip_text(zip_file_get_error(file.get())));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_package_bytes) return unreadable(too_large);
  bytes.resize(got);
  if (blank(bytes))
    return std::unexpected(archive_error(fmt::format("\"{}\" is empty", shown_name(name))));
  return bytes;
}

std::optional<PackageError> check_platform_programs(const Declaration& d, bool has_metallib,
                                                    bool has_dxbc) {
  if (!d.platforms) return archive_error("portal.yaml lists no platforms (the packer writes them)");
  const auto check = [&](TargetPlatform platform, std::string_view entry,
                         bool present) -> std::optional<PackageError> {
    const auto it = d.platforms->find(platform);
    if (it != d.platforms->end()) {
      if (!present)
        return archive_error(fmt::format("portal.yaml lists {} but the package has no {}",
                                         display_name(platform), entry));
      if (!it->second.minimum)
        return archive_error(
            fmt::format("portal.yaml gives {} no minimum version", display_name(platform)));
    } else if (present) {
      return archive_error(fmt::format("the package holds {} but portal.yaml does not list {}",
                                       entry, display_name(platform)));
    }
    return std::nullopt;
  };
  if (auto e = check(TargetPlatform::macos, metallib_entry, has_metallib)) return e;
  return check(TargetPlatform::windows, dxbc_entry, has_dxbc);
}

std::string as_text(std::vector<std::uint8_t>&& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

const PackageHeader* PackageError::header() const {
  const auto* d = std::get_if<InvalidDeclaration>(&value);
  return d ? &d->header : nullptr;
}

std::string text(const PackageError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PackageError::InvalidDeclaration>) {
          return fmt::format("portal.yaml: {}", text(e.error));
        } else if constexpr (std::is_same_v<E, PackageError::TooLarge>) {
          return fmt::format("the file is {} bytes, over the limit of {}", e.size, e.limit);
        } else {
          return fmt::format("not a valid archive: {}", e.message);
        }
      },
      error.value);
}

PackageHeader PackageHeader::from_value(const base::json::HeldValue& tree) {
  PackageHeader h;
  if (!tree.as_object()) return h;
  if (const auto* name = tree.find("name"); name && name->as_string()) {
    std::vector<char32_t> chars;
    const std::string& s = *name->as_string();
    if (base::utf8::decode(s, chars) && std::any_of(chars.begin(), chars.end(), [](char32_t c) {
          return !base::utf8::is_white_space(c);
        }))
      h.name = s;
  }
  if (const auto* version = tree.find("version"); version && version->as_string()) {
    if (SemVer::parse(*version->as_string())) h.version = *version->as_string();
  }
  if (const auto* iface = tree.find("interface"); iface && iface->as_u64()) {
    if (*iface->as_u64() <= 0xFFFFFFFFu)
      h.interface_version = static_cast<std::uint32_t>(*iface->as_u64());
  }
  return h;
}

PackageHeader Package::header() const {
  return PackageHeader{declaration.name, declaration.version.text, declaration.interface_version};
}

std::expected<Declaration, PackageError::InvalidDeclaration> read_declaration(
    std::string_view yaml) {
  auto tree = parse_yaml(yaml);
  if (!tree) {
    return std::unexpected(PackageError::InvalidDeclaration{
        DeclarationError{DeclarationError::Kind::NotYaml, std::move(tree.error())}, {}});
  }
  PackageHeader header = PackageHeader::from_value(*tree);
  if (auto st = check_interface(*tree); !st)
    return std::unexpected(
        PackageError::InvalidDeclaration{std::move(st.error()), std::move(header)});
  auto declaration = Declaration::from_value(*tree);
  if (!declaration)
    return std::unexpected(
        PackageError::InvalidDeclaration{std::move(declaration.error()), std::move(header)});
  return std::move(*declaration);
}

std::expected<Package, PackageError> read_package(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > max_package_bytes)
    return std::unexpected(PackageError{PackageError::TooLarge{bytes.size(), max_package_bytes}});

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string message = zip_text(&error);
    zip_error_fini(&error);
    return std::unexpected(archive_error(std::move(message)));
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(
      zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    zip_source_free(source);
    std::string message = zip_text(&error);
    zip_error_fini(&error);
    return std::unexpected(archive_error(std::move(message)));
  }
  zip_error_fini(&error);
  zip_t* za = archive.get();

  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return std::unexpected(archive_error(zip_text(zip_get_error(za))));
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) return std::unexpected(archive_error(zip_text(zip_get_error(za))));
    names.emplace_back(name);
    if (names.size() > 4) break;  // a fifth entry fails the name check whatever it is called
  }
  if (auto e = check_names(names)) return std::unexpected(std::move(*e));

  std::vector<std::vector<std::uint8_t>> contents;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto entry = read_entry(za, i, names[i]);
    if (!entry) return std::unexpected(std::move(entry.error()));
    contents.push_back(std::move(*entry));
  }

  for (std::size_t i = 0; i < 2; ++i) {
    const std::string_view text(reinterpret_cast<const char*>(contents[i].data()),
                                contents[i].size());
    if (!base::utf8::valid(text))
      return std::unexpected(archive_error(fmt::format("\"{}\" is not UTF-8 text", names[i])));
  }

  Package package;
  package.yaml = as_text(std::move(contents[0]));
  package.source = as_text(std::move(contents[1]));
  auto declaration = read_declaration(package.yaml);
  if (!declaration) return std::unexpected(PackageError{std::move(declaration.error())});
  package.declaration = std::move(*declaration);

  for (std::size_t i = 2; i < names.size(); ++i) {
    (names[i] == metallib_entry ? package.metallib : package.dxbc) = std::move(contents[i]);
  }
  if (auto e = check_platform_programs(package.declaration, package.metallib.has_value(),
                                       package.dxbc.has_value()))
    return std::unexpected(std::move(*e));
  return package;
}

}  // namespace quillmere::package
