// The technical data of a Linux PC: the kernel's name and release and the machine it runs on.
#include <sys/utsname.h>

#include "quillmere/configurator_kit/feedback.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"

namespace quillmere::configurator_kit {

FeedbackDiagnostics FeedbackDiagnostics::collect() {
  FeedbackDiagnostics d;
  utsname system{};
  if (::uname(&system) == 0) {
    d.os = system.sysname;
    // "6.1.0-18-amd64" gives its numbered part, 6.1.0.
    const std::string_view release = system.release;
    d.os_version = std::string(release.substr(0, release.find_first_not_of("0123456789.")));
    d.architecture = architecture_name(system.machine);
  }
  d.language = std::string(Loc::current().language());
  return d;
}

}  // namespace quillmere::configurator_kit
