// The technical data a feedback message may carry: the parts every platform shares.

#include <cctype>

#include "quillmere/configurator_kit/feedback.hpp"

namespace quillmere::configurator_kit {

std::string FeedbackDiagnostics::architecture_name(std::string_view machine) {
  std::string name;
  for (char c : machine) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "x86_64" || name == "amd64" || name == "x64") return "x86_64";
  if (name == "aarch64" || name == "arm64") return "arm64";
  return name;
}

}  // namespace quillmere::configurator_kit
