#include "name_order.hpp"

#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <memory>

namespace quillmere::configurator_kit {

bool before_ignoring_case(std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale(), status));
  if (U_FAILURE(status)) return a < b;
  // Secondary strength tells accents apart but not letter case.
  collator->setStrength(icu::Collator::SECONDARY);
  const auto order = collator->compareUTF8(
      icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
      icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
  if (U_FAILURE(status)) return a < b;
  return order == UCOL_LESS;
}

}  // namespace quillmere::configurator_kit
