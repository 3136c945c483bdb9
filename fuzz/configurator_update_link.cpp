// The Configurator checks the download link of an update offer, which comes from the update
// service through the Node, before it hands the link to the system's default handler. The check
// must refuse anything malformed without crashing or reading out of bounds; a link it keeps is
// an https link with a host and no user information, free of spaces and control characters, and
// checking it again keeps it unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <quillmere/configurator_kit/update_notice.hpp>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quillmere::configurator_kit::UpdateNotice;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto kept = UpdateNotice::safe_download_uri(text);
  if (!kept) return 0;
  const std::string_view link = *kept;
  if (!link.starts_with("https://") || link.size() == 8) std::abort();
  const std::string_view authority = link.substr(8, link.substr(8).find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) std::abort();
  for (unsigned char c : link)
    if (c <= 0x20 || c == 0x7F || c == '\\' || c == '"') std::abort();
  if (UpdateNotice::safe_download_uri(link) != kept) std::abort();
  return 0;
}
