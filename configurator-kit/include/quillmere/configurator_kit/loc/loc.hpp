#pragma once
// The Configurator's texts: every text a view shows is looked up here by its id, never written
// inline. The language is chosen once per process: Russian when the culture named by
// QUILLMERE_LANG (or, without it, the user's interface culture) has the language "ru", English
// otherwise. Russian overlays English, so a lookup never fails.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/configurator_kit/group_records.hpp"
#include "quillmere/configurator_kit/loc/msg.hpp"

namespace quillmere::configurator_kit {

// One value filled into a text: a text as it is, or a whole number in the invariant culture
// (ASCII digits, a leading minus, no group separators), whatever the chosen language.
class LocArg {
 public:
  LocArg(std::string_view text) : text_(text) {}
  LocArg(const std::string& text) : text_(text) {}
  LocArg(const char* text) : text_(text) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) LocArg(I value)
      : text_(std::to_string(value)) {}

  std::string_view text() const { return text_; }

 private:
  std::string text_;
};

// Fills {0}, {1}, … of a composite format with the arguments; a placeholder without an argument
// stays as it is, and "{{" and "}}" stand for single braces.
std::string fill_placeholders(std::string_view pattern, std::initializer_list<LocArg> args);

class Loc {
 public:
  // The process's one instance, built on first use from resolve_culture().
  static const Loc& current();

  // The culture the shared instance is built from: QUILLMERE_LANG when it is set, not blank and
  // names a culture, else the user's interface culture.
  static std::string resolve_culture();
  // The same rule over given values: the variable's value (none when unset) and the interface
  // culture.
  static std::string resolve_culture(std::optional<std::string_view> requested,
                                     std::string_view ui_culture);

  // Whether a text names a culture: a language tag (language, then script, region and variant
  // subtags, joined by '-' or '_') whose language is a two-letter ISO 639 code. The invariant
  // culture is the empty name.
  static bool is_culture_name(std::string_view name);

  explicit Loc(std::string culture);

  // The text of an id: the overlay's when there is one, else the English one.
  std::string_view operator[](Msg id) const;

  // The text of an id with its placeholders filled under the invariant culture.
  std::string format(Msg id, std::initializer_list<LocArg> args) const;

  // "ru" or "en": the language of the texts (sent as the interface language with feedback).
  std::string_view language() const { return russian_ ? "ru" : "en"; }
  const std::string& culture() const { return culture_; }

  // A whole number with its digits grouped by three, with the group separator of the culture
  // the language was chosen from: a no-break space for Russian, a comma otherwise.
  std::string group_digits(std::uint64_t value) const;

  // The text of a failure the service or the Node model reported (named for_failure since `for`
  // is a keyword): the own text of a known code whatever the detail says; else the detail when
  // it is not blank; else "Something went wrong.".
  std::string for_failure(const IpcFailure& failure) const;
  std::string for_failure(std::optional<std::string_view> code, std::string_view detail) const;

  // Why the service skipped a package, in this culture's words when it is one of the service's
  // fixed platform judgements ("needs Windows 10.0.22000": a platform name and a version of two to
  // four numbers, or "not built for this platform"); any other reason as the service wrote it, as
  // the service words the reasons only in English.
  std::string for_skipped_reason(std::string_view reason) const;

  // The text id of one of the 22 known failure codes, compared exactly; none for any other code
  // and for no code.
  static std::optional<Msg> message_for(std::optional<std::string_view> code);

 private:
  std::string culture_;
  bool russian_ = false;
};

}  // namespace quillmere::configurator_kit
