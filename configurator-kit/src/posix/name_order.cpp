// Name ordering on Linux: ICU's collator, made once per thread since making one is costly.

#include "name_order.hpp"

#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <utility>

namespace quillmere::configurator_kit {

namespace {

// One collator per thread (a collator is not for concurrent use), made again only when the
// default locale changed: making one costs far more than a comparison, and a list of 10,000
// names is sorted with over 100,000 of them.
icu::Collator* collator() {
  thread_local std::unique_ptr<icu::Collator> made;
  thread_local std::string made_for;
  const char* locale = icu::Locale::getDefault().getName();
  if (made && made_for == locale) return made.get();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> next(icu::Collator::createInstance(icu::Locale(), status));
  if (U_FAILURE(status)) return nullptr;
  // Secondary strength tells accents apart but not letter case.
  next->setStrength(icu::Collator::SECONDARY);
  made = std::move(next);
  made_for = locale;
  return made.get();
}

// The bytes that order `name` by `c`, or the name's own bytes if ICU cannot make them.
std::string key_of(icu::Collator& c, std::string_view name) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  std::string key(static_cast<std::size_t>(text.length()) * 3 + 16, '\0');
  auto written = c.getSortKey(text, reinterpret_cast<std::uint8_t*>(key.data()),
                              static_cast<std::int32_t>(key.size()));
  if (written > static_cast<std::int32_t>(key.size())) {
    key.resize(static_cast<std::size_t>(written));
    written = c.getSortKey(text, reinterpret_cast<std::uint8_t*>(key.data()),
                           static_cast<std::int32_t>(key.size()));
  }
  if (written <= 0) return std::string(name);
  key.resize(static_cast<std::size_t>(written));
  return key;
}

// The names of the last list ordered on this thread and their keys, for a list of at most
// `most` names (a larger one would hold on to too much).
struct Remembered {
  static constexpr std::size_t most = 10'000;
  std::string locale;
  std::vector<std::string> names;
  std::vector<std::string> keys;
};

}  // namespace

std::vector<std::size_t> order_ignoring_case(std::span<const std::string_view> names) {
  // ICU's sort keys compare bytewise exactly as its collator compares the names, so each name is
  // turned into one once instead of being read again in every comparison. The keys of the last
  // list are kept: a Node sends its whole member list again for each change, mostly the same
  // names in the same places.
  thread_local Remembered last;
  Remembered previous = std::exchange(last, {});
  icu::Collator* c = collator();
  const std::string locale = icu::Locale::getDefault().getName();
  const bool reuse = c && previous.locale == locale;
  std::vector<std::string> keys(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (reuse && i < previous.names.size() && previous.names[i] == names[i])
      keys[i] = std::move(previous.keys[i]);
    else
      keys[i] = c ? key_of(*c, names[i]) : std::string(names[i]);
  }
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string compares its bytes unsigned, as sort keys are meant to be compared.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  if (c && names.size() <= Remembered::most) {
    last.locale = locale;
    last.names.assign(names.begin(), names.end());
    last.keys = std::move(keys);
  }
  return order;
}

}  // namespace quillmere::configurator_kit
