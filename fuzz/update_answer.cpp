// Arbitrary bytes as the update service's answer. Besides never crashing: an offered update
// always carries a SemVer version and an https download link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmere/package/version.hpp"
#include "quillmere/service/update_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace update_check = quillmere::service::update_check;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto answer = update_check::read_answer(body);
  if (answer && *answer) {
    const auto& found = **answer;
    if (!quillmere::package::SemVer::parse(found.version)) std::abort();
    if (!found.download_url.starts_with("https:")) std::abort();
  }
  return 0;
}
