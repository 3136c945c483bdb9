// Request frame bodies come from any local client. Reading must refuse every malformed body with a
// failure value, never crashing or reading out of bounds, on both paths: the input is read as a
// whole body, and its tail is read as the data of the request its first byte names, once after
// "type" (from the text) and once before it (held). A request that is read must write back to a
// text that reads as the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <quillmere/base/json_read.hpp>
#include <quillmere/base/json_write.hpp>
#include <quillmere/ipc/requests.hpp>
#include <string>
#include <string_view>

namespace {

using quillmere::ipc::RequestFrame;

void check(const std::string& body) {
  auto frame = RequestFrame::from_json(body);
  if (!frame) {
    (void)frame.error().text();
    return;
  }
  const std::string again = quillmere::base::json::write_compact_json(*frame);
  auto reread = RequestFrame::from_json(again);
  if (!reread || !(*reread == *frame)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(std::string(text));
  if (size == 0) return 0;
  const std::string name(
      quillmere::ipc::request_name(data[0] % quillmere::ipc::request_kind_count));
  const std::string_view rest = text.substr(1);
  check(R"({"id":1,"request":{"type":")" + name + R"(","data":)" + std::string(rest) + "}}");
  check(R"({"id":1,"request":{"data":)" + std::string(rest) + R"(,"type":")" + name + "\"}}");
  return 0;
}
