// Name ordering on Linux: ICU's collator, made once per thread since making one is costly.

#include "name_order.hpp"

#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>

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

}  // namespace

bool before_ignoring_case(std::string_view a, std::string_view b) {
  icu::Collator* c = collator();
  if (!c) return a < b;
  UErrorCode status = U_ZERO_ERROR;
  const auto order =
      c->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                     icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
  if (U_FAILURE(status)) return a < b;
  return order == UCOL_LESS;
}

}  // namespace quillmere::configurator_kit
