// Arbitrary bytes through both paths of the JSON reader with a record of every field kind.
// Besides never crashing, reading must keep its memory proportional to the text: the peak of the
// bytes held while one input is read may not pass a fixed number of bytes per input byte, so
// no input can make the reader amplify its own size.
#include "quillmere/base/json_read.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "heap_peak.hpp"

namespace fuzz_json {

namespace json = quillmere::base::json;
namespace record = quillmere::base::record;

enum class Source { Reported, Manual, Assumed };
constexpr auto describe(record::Tag<Source>) {
  return record::enumeration<Source>(record::unit("Reported", Source::Reported),
                                     record::unit("Manual", Source::Manual),
                                     record::unit("Assumed", Source::Assumed));
}

struct Key {
  int kind = 0;
  std::string id;
};
constexpr auto describe(record::Tag<Key>) {
  return record::enumeration_by<Key>([](const Key& k) { return k.kind == 0 ? 0 : 1; },
                                     record::payload<std::string>(
                                         "Screen",
                                         [](Key& k, std::string&& id) {
                                           k.kind = 0;
                                           k.id = std::move(id);
                                         },
                                         [](const Key& k) -> const std::string& { return k.id; }),
                                     record::unit("HopSpeed", [](Key& k) { k.kind = 1; }));
}

struct Size {
  double width = 0;
  double height = 0;
};
constexpr auto describe(record::Tag<Size>) {
  return record::fields<Size>("SizeMm", record::required("width", &Size::width),
                              record::required("height", &Size::height));
}

struct Entry {
  std::string id;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  bool flag = false;
  std::optional<Size> size;
  std::vector<Entry> children;
  std::array<std::uint8_t, 3> colour{};
  std::map<std::string, double> style;
  std::set<std::string> names;
  Source source = Source::Reported;
  Key key;
  quillmere::base::SocketAddr addr;
  std::vector<json::HeldValue> held;
};
constexpr auto describe(record::Tag<Entry>) {
  return record::fields<Entry>(
      "Entry", record::required("id", &Entry::id), record::defaulted("u8", &Entry::u8),
      record::defaulted("u16", &Entry::u16), record::defaulted("u32", &Entry::u32),
      record::defaulted("u64", &Entry::u64), record::defaulted("flag", &Entry::flag),
      record::optional("size", &Entry::size), record::defaulted("children", &Entry::children),
      record::defaulted("colour", &Entry::colour), record::defaulted("style", &Entry::style),
      record::defaulted("names", &Entry::names), record::defaulted("source", &Entry::source),
      record::defaulted("key", &Entry::key), record::defaulted("addr", &Entry::addr),
      record::defaulted("held", &Entry::held));
}

// A held value or a decoded record costs at most a container slot (doubled by growth) for every
// byte of text that produced it; strings cost no more than their text.
constexpr std::size_t bytes_per_input_byte = std::max<std::size_t>(
    160, 2 * std::max(sizeof(Entry), sizeof(json::HeldValue::Object::value_type)));
constexpr std::size_t fixed_allowance = 64 * 1024;

}  // namespace fuzz_json

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_heap::install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = quillmere::base::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using fuzz_json::bytes_per_input_byte;
  using fuzz_json::fixed_allowance;
  fuzz_heap::live_bytes = 0;
  fuzz_heap::within_bound(size, bytes_per_input_byte, fixed_allowance, [&] {
    auto streamed = json::read_text<fuzz_json::Entry>(text);
    if (!streamed) (void)streamed.error().text();
  });
  fuzz_heap::within_bound(size, bytes_per_input_byte, fixed_allowance, [&] {
    auto held = json::parse_held(text);
    if (!held) return;
    for (auto rules : {json::HeldRules::Deferred, json::HeldRules::Stored}) {
      auto r = json::read_held<fuzz_json::Entry>(*held, rules);
      if (!r) (void)r.error().text();
    }
  });
  return 0;
}
