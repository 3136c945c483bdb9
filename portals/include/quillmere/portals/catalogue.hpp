#pragma once
// The Portal catalogue: one entry for every ".portal" file in the service's two `portals` folders,
// usable or not, and for every Portal key at most one package in use. The drive, the pick and the
// preview look packages up here; the program store marks a package bad when it cannot be drawn.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/ipc/portal_catalogue.hpp"
#include "quillmere/package/package.hpp"

namespace quillmere::portals {

using ipc::PortalPackageSource;
using PackageRef = std::shared_ptr<const package::Package>;

// The Portal every key falls back to when its own package cannot be used.
inline constexpr std::string_view fallback_key = "spiral";

// One ".portal" file found.
struct CatalogueEntry {
  std::string key;  // the file name without its extension, as found
  // The package when it loaded and suits this platform, else why it was skipped.
  std::variant<PackageRef, std::string> state;
  std::optional<std::string> name;
  std::optional<std::string> version;  // as written, build metadata included
  std::optional<std::uint32_t> interface_version;
  PortalPackageSource source = PortalPackageSource::built_in;
  bool in_use = false;
  bool newer_builtin = false;  // only on a user entry in use

  const PackageRef* package() const { return std::get_if<PackageRef>(&state); }
  const std::string* failure() const { return std::get_if<std::string>(&state); }
};

// The package that serves a key, and whether it is the fallback Portal's.
struct Usable {
  PackageRef package;
  bool fallback = false;
};

// Why no preview of a Portal can be made.
struct PreviewError {
  enum class Kind : std::uint8_t { PortalNotFound, PortalUnavailable };
  Kind kind = Kind::PortalNotFound;
  std::string detail;
  friend bool operator==(const PreviewError&, const PreviewError&) = default;
};
// "portal_not_found", "portal_unavailable": the pipe's failure codes.
std::string_view code(const PreviewError& error);

// A failure text of the package reader with what its header shows.
struct SkipReason {
  std::string text;
  package::PackageHeader header;
};

class PortalCatalogue {
 public:
  std::vector<CatalogueEntry> entries;
  std::uint64_t revision = 0;

  // Sorts by key (bytes), user before built-in, and decides `in_use` and `newer_builtin` anew.
  void sort_entries();
  // The package in use for the key, else the one in use for "spiral" flagged as a fallback.
  std::optional<Usable> find_usable(std::string_view key) const;
  // Turns the entry in use for the key into a failure with the reason and decides anew; false
  // when no entry of the key is in use.
  bool mark_bad(std::string_view key, std::string reason);
  // What a preview of the Portal in use for the key needs, for one platform's program.
  [[nodiscard]] std::expected<ipc::PortalPreviewProgram, PreviewError> preview_portal(
      std::string_view key, package::TargetPlatform platform) const;
  // One listing record per entry, by display name (the name, else the key), then key.
  std::vector<ipc::PortalOption> summaries() const;

  static SkipReason error_text(const package::PackageError& error);
};

// What the Configurator sees of a declaration.
ipc::PortalDeclaration portal_declaration(const package::Declaration& declaration);

namespace portal_catalogue {

// Reads one folder's ".portal" files into entries (in no particular order). A missing folder
// gives none. With a host platform (its OS version known) packages for other platforms or newer
// systems are skipped.
std::vector<CatalogueEntry> load(const std::filesystem::path& folder, PortalPackageSource source,
                                 const std::optional<package::HostPlatform>& host);

}  // namespace portal_catalogue

// The service's two folders: `portals` beside the program (none when the program's own path
// cannot be read) and `portals` in the data folder.
struct CatalogueFolders {
  std::optional<std::filesystem::path> built_in;
  std::filesystem::path user;

  static CatalogueFolders of_service(const std::filesystem::path& data_dir);
};

// Loads both folders (built-in first), sorts and decides; revision 0. The host platform only
// judges packages when its OS version is known.
PortalCatalogue build_catalogue(const CatalogueFolders& folders, const package::HostPlatform& host);

// The service's one catalogue behind a reader-writer lock. Loading runs outside the lock; only
// the finished catalogue is swapped in.
class SharedCatalogue {
 public:
  SharedCatalogue(CatalogueFolders folders, package::HostPlatform host);

  // Builds the catalogue again from the same folders and puts it in place, revision + 1. Packages
  // still held elsewhere live on.
  void reload();

  // Runs f(const PortalCatalogue&) under the read lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(static_cast<const PortalCatalogue&>(catalogue_));
  }
  PortalCatalogue snapshot() const;
  std::optional<Usable> find_usable(std::string_view key) const;

  // Marks the package bad only while it is still the one in use for the key itself (not the
  // fallback): a package replaced meanwhile, or a key that already falls back, is left alone.
  bool mark_with(std::string_view key, const PackageRef& package, std::string reason);

  const package::HostPlatform& host() const { return host_; }

 private:
  mutable std::shared_mutex mutex_;
  PortalCatalogue catalogue_;
  const CatalogueFolders folders_;
  const package::HostPlatform host_;
};

}  // namespace quillmere::portals
