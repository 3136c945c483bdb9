#pragma once
// The Node's Portal program store: for a Portal key it finds the package in use in the catalogue,
// builds one program per package, hands it to the Portal output, and marks a package bad when it
// turns out that it cannot be drawn, so that later lookups fall back to "spiral".

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "quillmere/platform/desktop.hpp"
#include "quillmere/portals/catalogue.hpp"
#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::portals {

using protocol::portal_messages::PortalProgram;

class PortalDrive {
 public:
  PortalDrive(std::shared_ptr<SharedCatalogue> catalogue,
              std::shared_ptr<platform::PortalOutput> output);

  // Makes sure the program of the Portal drawn for the key is built and hands it to the output
  // (which sends each key and revision once). A package without a program for this platform is
  // marked bad instead.
  void resolve_portal(std::string_view key);

  // Takes the output's failures and marks the packages whose current program failed; failures of
  // older revisions are ignored. True when a package was marked.
  bool take_failures();

  const std::shared_ptr<SharedCatalogue>& catalogue() const { return catalogue_; }

 private:
  struct Built {
    PackageRef package;
    std::shared_ptr<const PortalProgram> program;
  };

  // Marks through the catalogue and logs when it marked.
  bool mark(const std::string& key, const PackageRef& package, const std::string& reason);

  const std::shared_ptr<SharedCatalogue> catalogue_;
  const std::shared_ptr<platform::PortalOutput> output_;
  std::mutex mutex_;  // the program map; never held while the catalogue or the output is called
  std::map<std::string, Built, std::less<>> programs_;
  std::atomic<std::uint64_t> revisions_{1};
};

}  // namespace quillmere::portals
