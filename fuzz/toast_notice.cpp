// Arbitrary bytes as the toast helper's notice argument (hexadecimal of the notice's JSON).
// Besides never crashing: a notice that reads back writes the same notice again, through its
// compact JSON and its hexadecimal argument.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmere/platform/windows/toast.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace windows = quillmere::platform::windows;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The argument as it arrives, and the same bytes as the JSON behind good hexadecimal.
  for (const auto& argument : {std::string(input), windows::encode_hex(input)}) {
    auto notice = windows::notice_from_argument(argument);
    if (!notice) continue;
    const std::string again = windows::encode_hex(windows::to_json(*notice));
    if (again.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
    auto round = windows::notice_from_argument(again);
    if (!round || *round != *notice) std::abort();
  }
  return 0;
}
