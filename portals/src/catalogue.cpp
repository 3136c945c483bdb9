#include "quillmere/portals/catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "package_file.hpp"
#include "quillmere/base/child_process.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/renderer/device.hpp"

namespace quillmere::portals {

namespace {

constexpr std::string_view log_target = "quillmere_core::portal::catalogue";

CatalogueEntry entry_for(std::string key, PortalPackageSource source) {
  CatalogueEntry e;
  e.key = std::move(key);
  e.source = source;
  return e;
}

// Reads one ".portal" item; the entry holds its package or why it was skipped.
CatalogueEntry load_item(const std::filesystem::path& path, std::string key,
                         PortalPackageSource source,
                         const std::optional<package::HostPlatform>& host, bool& platform_refusal) {
  CatalogueEntry e = entry_for(std::move(key), source);
  const auto skip = [&](std::string text) {
    e.state = std::move(text);
    return std::move(e);
  };
  if (!package::is_identifier(e.key))
    return skip("the file name is not a Portal key (letters and digits, starting with a letter)");

  auto info = look_at(path);
  if (!info) return skip(std::move(info.error()));
  if (info->kind == EntryKind::Folder)
    return skip("a directory, not a package; Portals are loaded from .portal files");
  if (info->kind != EntryKind::Regular) return skip("not a regular file");
  if (info->size > package::max_package_bytes) {
    return skip(package::text(package::PackageError{
        package::PackageError::TooLarge{info->size, package::max_package_bytes}}));
  }

  auto bytes = read_limited(path, package::max_package_bytes);
  if (!bytes) return skip(std::move(bytes.error()));
  auto read = package::read_package(*bytes);
  if (!read) {
    SkipReason reason = PortalCatalogue::error_text(read.error());
    e.name = std::move(reason.header.name);
    e.version = std::move(reason.header.version);
    e.interface_version = reason.header.interface_version;
    return skip(std::move(reason.text));
  }
  const package::PackageHeader header = read->header();
  e.name = header.name;
  e.version = header.version;
  e.interface_version = header.interface_version;
  if (host && host->os_version) {
    // read_package guarantees the platforms map.
    const auto judged =
        package::PlatformTarget::judge(read->declaration.platforms.value_or(package::Platforms{}),
                                       host->platform, *host->os_version);
    if (judged) {
      platform_refusal = true;
      return skip(*judged);
    }
  }
  e.state = std::make_shared<const package::Package>(std::move(*read));
  return e;
}

// Byte-wise, a shorter text before a longer one it begins.
bool bytes_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

const CatalogueEntry* in_use_for(const std::vector<CatalogueEntry>& entries, std::string_view key) {
  for (const CatalogueEntry& e : entries) {
    if (e.in_use && e.key == key && e.package()) return &e;
  }
  return nullptr;
}

const std::vector<std::uint8_t>* program_for(const package::Package& p,
                                             package::TargetPlatform platform) {
  const auto& program = platform == package::TargetPlatform::windows ? p.dxbc : p.metallib;
  return program ? &*program : nullptr;
}

}  // namespace

std::string_view code(const PreviewError& error) {
  return error.kind == PreviewError::Kind::PortalNotFound ? "portal_not_found"
                                                          : "portal_unavailable";
}

SkipReason PortalCatalogue::error_text(const package::PackageError& error) {
  SkipReason reason{package::text(error), {}};
  if (const auto* header = error.header()) reason.header = *header;
  return reason;
}

void PortalCatalogue::sort_entries() {
  std::stable_sort(
      entries.begin(), entries.end(), [](const CatalogueEntry& a, const CatalogueEntry& b) {
        if (a.key != b.key) return bytes_less(a.key, b.key);
        return a.source == PortalPackageSource::user && b.source == PortalPackageSource::built_in;
      });
  for (std::size_t start = 0; start < entries.size();) {
    std::size_t end = start;
    while (end < entries.size() && entries[end].key == entries[start].key) ++end;
    CatalogueEntry* user = nullptr;
    CatalogueEntry* built_in = nullptr;
    for (std::size_t i = start; i < end; ++i) {
      CatalogueEntry& e = entries[i];
      e.in_use = false;
      e.newer_builtin = false;
      if (!e.package()) continue;
      auto*& first = e.source == PortalPackageSource::user ? user : built_in;
      if (!first) first = &e;
    }
    if (user) {
      user->in_use = true;
      if (built_in) {
        const auto& mine = (*user->package())->declaration.version;
        const auto& installed = (*built_in->package())->declaration.version;
        user->newer_builtin = package::SemVer::cmp(installed, mine) > 0;
      }
    } else if (built_in) {
      built_in->in_use = true;
    }
    start = end;
  }
}

std::optional<Usable> PortalCatalogue::find_usable(std::string_view key) const {
  if (const CatalogueEntry* e = in_use_for(entries, key)) return Usable{*e->package(), false};
  if (const CatalogueEntry* e = in_use_for(entries, fallback_key))
    return Usable{*e->package(), true};
  return std::nullopt;
}

bool PortalCatalogue::mark_bad(std::string_view key, std::string reason) {
  for (CatalogueEntry& e : entries) {
    if (e.in_use && e.key == key) {
      e.state = std::move(reason);
      sort_entries();
      return true;
    }
  }
  return false;
}

ipc::PortalDeclaration portal_declaration(const package::Declaration& d) {
  ipc::PortalDeclaration out;
  for (const package::Slider& s : d.style)
    out.style.push_back(ipc::PortalSlider{s.key, s.label, s.unit, s.min, s.max, s.default_value});
  for (const package::Slot& s : d.slots) out.slots.push_back(ipc::PortalSlot{s.key, s.label});
  for (const package::Palette& p : d.palettes)
    out.palettes.push_back(ipc::DeclaredPalette{p.name, p.colors});
  return out;
}

std::expected<ipc::PortalPreviewProgram, PreviewError> PortalCatalogue::preview_portal(
    std::string_view key, package::TargetPlatform platform) const {
  if (const CatalogueEntry* e = in_use_for(entries, key)) {
    const package::Package& p = **e->package();
    const auto* program = program_for(p, platform);
    if (!program)
      return std::unexpected(
          PreviewError{PreviewError::Kind::PortalUnavailable, "not built for this platform"});
    const domain::Window w = p.declaration.effective_window();
    const protocol::portal_messages::FlashFrame flash = p.declaration.effective_flash_frame();
    ipc::PortalPreviewProgram out;
    if (platform == package::TargetPlatform::windows) {
      // Judged by its Direct3D program, which a Windows package must carry; the preview gets the
      // program the devices of this build compile (the GLSL source on Linux), as the renderer
      // does.
      out.backend = renderer::system_device_program_form() == renderer::ProgramForm::glsl
                        ? ipc::PortalProgramBackend::glsl
                        : ipc::PortalProgramBackend::d3d11;
      out.code.bytes = renderer::system_device_program(p);
    } else {
      out.backend = ipc::PortalProgramBackend::metal;
      out.code.bytes = *program;
    }
    out.interface_version = p.declaration.interface_version;
    out.declaration = portal_declaration(p.declaration);
    out.window.depth = w.depth;
    out.window.span = w.span;
#define QUILLMERE_PREVIEW_PHASE(field, key) \
  out.window.field = w.field;               \
  out.window.curves.field = static_cast<ipc::PreviewCurve>(w.curves.field);
    QUILLMERE_WINDOW_PHASES(QUILLMERE_PREVIEW_PHASE)
#undef QUILLMERE_PREVIEW_PHASE
    out.window.flash_depth = flash.depth;
    out.window.flash_span = flash.span;
    return out;
  }
  for (const CatalogueEntry& e : entries) {
    if (e.key == key && e.failure())
      return std::unexpected(PreviewError{PreviewError::Kind::PortalUnavailable, *e.failure()});
  }
  return std::unexpected(
      PreviewError{PreviewError::Kind::PortalNotFound, "No local package has this Portal key"});
}

std::vector<ipc::PortalOption> PortalCatalogue::summaries() const {
  std::vector<const CatalogueEntry*> order;
  for (const CatalogueEntry& e : entries) order.push_back(&e);
  const auto shown = [](const CatalogueEntry* e) -> std::string_view {
    return e->name ? *e->name : e->key;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](const CatalogueEntry* a, const CatalogueEntry* b) {
                     if (shown(a) != shown(b)) return bytes_less(shown(a), shown(b));
                     return bytes_less(a->key, b->key);
                   });
  std::vector<ipc::PortalOption> out;
  out.reserve(order.size());
  for (const CatalogueEntry* e : order) {
    ipc::PortalOption o;
    o.key = e->key;
    o.name = e->name;
    o.version = e->version;
    o.interface_version = e->interface_version;
    o.source = e->source;
    o.usable = e->package() != nullptr;
    o.in_use = e->in_use;
    if (const std::string* failure = e->failure()) o.skipped_reason = *failure;
    o.newer_builtin = e->newer_builtin;
    if (const PackageRef* p = e->package()) o.declaration = portal_declaration((*p)->declaration);
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<CatalogueEntry> portal_catalogue::load(
    const std::filesystem::path& folder, PortalPackageSource source,
    const std::optional<package::HostPlatform>& host) {
  std::vector<CatalogueEntry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      base::log::warn(log_target, fmt::format("Portal folder {} cannot be listed: {}",
                                              folder.string(), ec.message()));
    return entries;
  }
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path path = it->path();
    const std::string file = path.filename().string();
    const std::size_t dot = file.rfind('.');
    if (!base::utf8::valid(file) || dot == std::string::npos || dot == 0 ||
        file.substr(dot + 1) != "portal")
      continue;
    bool platform_refusal = false;
    CatalogueEntry e = load_item(path, file.substr(0, dot), source, host, platform_refusal);
    if (const std::string* failure = e.failure()) {
      base::log::event(platform_refusal ? base::log::Level::Info : base::log::Level::Warn,
                       log_target,
                       fmt::format("Portal package {} skipped: {}", path.string(), *failure));
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

PortalCatalogue build_catalogue(const CatalogueFolders& folders,
                                const package::HostPlatform& host) {
  const std::optional<package::HostPlatform> judged =
      host.os_version ? std::optional<package::HostPlatform>(host) : std::nullopt;
  PortalCatalogue catalogue;
  if (folders.built_in)
    catalogue.entries =
        portal_catalogue::load(*folders.built_in, PortalPackageSource::built_in, judged);
  auto user = portal_catalogue::load(folders.user, PortalPackageSource::user, judged);
  std::move(user.begin(), user.end(), std::back_inserter(catalogue.entries));
  catalogue.sort_entries();
  return catalogue;
}

CatalogueFolders CatalogueFolders::of_service(const std::filesystem::path& data_dir) {
  CatalogueFolders folders;
  if (const auto program = base::process::running_program()) {
    folders.built_in = program->parent_path() / "portals";
  }
  folders.user = data_dir / "portals";
  return folders;
}

SharedCatalogue::SharedCatalogue(CatalogueFolders folders, package::HostPlatform host)
    : catalogue_(build_catalogue(folders, host)),
      folders_(std::move(folders)),
      host_(std::move(host)) {}

void SharedCatalogue::reload() {
  PortalCatalogue fresh = build_catalogue(folders_, host_);
  PortalCatalogue old;
  {
    std::unique_lock lock(mutex_);
    fresh.revision = catalogue_.revision + 1;
    old = std::exchange(catalogue_, std::move(fresh));
  }
  // The old entries' package references are released here, outside the lock.
}

PortalCatalogue SharedCatalogue::snapshot() const {
  std::shared_lock lock(mutex_);
  return catalogue_;
}

std::optional<Usable> SharedCatalogue::find_usable(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return catalogue_.find_usable(key);
}

bool SharedCatalogue::mark_with(std::string_view key, const PackageRef& package,
                                std::string reason) {
  std::unique_lock lock(mutex_);
  const auto usable = catalogue_.find_usable(key);
  if (!usable || usable->fallback || usable->package != package) return false;
  return catalogue_.mark_bad(key, std::move(reason));
}

}  // namespace quillmere::portals
