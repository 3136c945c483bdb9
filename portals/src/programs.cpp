#include "quillmere/portals/programs.hpp"

#include "quillmere/base/log.hpp"
#include "quillmere/renderer/device.hpp"

namespace quillmere::portals {

namespace {

constexpr std::string_view log_target = "quillmere_core::portal::programs";

}  // namespace

PortalDrive::PortalDrive(std::shared_ptr<SharedCatalogue> catalogue,
                         std::shared_ptr<platform::PortalOutput> output)
    : catalogue_(std::move(catalogue)), output_(std::move(output)) {}

void PortalDrive::resolve_portal(std::string_view asked) {
  const auto usable = catalogue_->find_usable(asked);
  if (!usable) return;
  const std::string key(usable->fallback ? fallback_key : asked);

  std::shared_ptr<const PortalProgram> program;
  {
    std::unique_lock lock(mutex_);
    const auto it = programs_.find(key);
    if (it != programs_.end() && it->second.package == usable->package) {
      program = it->second.program;
    } else if (!usable->package->dxbc) {
      lock.unlock();
      mark(key, usable->package, "not built for this platform");
      return;
    } else {
      auto built = std::make_shared<PortalProgram>();
      built->key = key;
      built->revision = revisions_.fetch_add(1);
      // The package is judged by its Direct3D program, which a Windows package must carry; the
      // renderer gets the program its device compiles (the GLSL source on Linux).
      built->code.bytes = renderer::system_device_program(*usable->package);
      built->style_units = usable->package->declaration.style_units();
      program = built;
      programs_.insert_or_assign(key, Built{usable->package, std::move(built)});
    }
  }
  output_->program(*program);
}

bool PortalDrive::take_failures() {
  bool marked = false;
  for (auto& failure : output_->take_failures()) {
    PackageRef package;
    {
      std::lock_guard lock(mutex_);
      const auto it = programs_.find(failure.key);
      if (it == programs_.end() || it->second.program->revision != failure.revision) continue;
      package = std::move(it->second.package);
      programs_.erase(it);
    }
    if (mark(failure.key, package, failure.reason)) marked = true;
  }
  return marked;
}

bool PortalDrive::mark(const std::string& key, const PackageRef& package,
                       const std::string& reason) {
  if (!catalogue_->mark_with(key, package, reason)) return false;
  base::log::warn(log_target, "marked a Portal package bad",
                  {base::log::field("portal", key), base::log::field("reason", reason)});
  return true;
}

}  // namespace quillmere::portals
