// Searching text ignoring case and accents on Linux, with ICU's string search.

#include "text_match.hpp"

#include <unicode/coll.h>
#include <unicode/stsearch.h>
#include <unicode/unistr.h>

#include <memory>

namespace quillmere::configurator_kit {

bool contains_ignoring_case_and_marks(std::string_view text, std::string_view search) {
  if (search.empty()) return true;
  UErrorCode status = U_ZERO_ERROR;
  // The root collation at primary strength tells letters apart but neither case nor accents.
  std::unique_ptr<icu::Collator> collator(
      icu::Collator::createInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return false;
  collator->setStrength(icu::Collator::PRIMARY);
  auto* rule_based = dynamic_cast<icu::RuleBasedCollator*>(collator.get());
  if (!rule_based) return false;
  const icu::UnicodeString pattern = icu::UnicodeString::fromUTF8(
      icu::StringPiece(search.data(), static_cast<std::int32_t>(search.size())));
  const icu::UnicodeString haystack = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  icu::StringSearch searcher(pattern, haystack, rule_based, nullptr, status);
  if (U_FAILURE(status)) return false;
  const std::int32_t at = searcher.first(status);
  return U_SUCCESS(status) && at != USEARCH_DONE;
}

}  // namespace quillmere::configurator_kit
