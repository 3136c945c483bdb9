#pragma once
// Failures are values: each module has one error enumeration with a free text() giving a
// lower-case phrase without a final full stop. These helpers only name that convention.

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quillmere::base {

// An error type of a module: text(e) is found by argument-dependent lookup.
template <class E>
concept ErrorValue = requires(const E& e) {
  { text(e) } -> std::convertible_to<std::string_view>;
};

// The text of an error, as an owned string (for log fields and messages).
template <ErrorValue E>
std::string error_text(const E& e) {
  return std::string(text(e));
}

// The common shape of a module's error: what went wrong, as a kind a caller can branch on, and the
// text the log or the user sees, kept as it came (the storage's, the reader's, the peer's). An
// enumeration of kinds names the error type:
//   enum class ConfigErrorKind : std::uint8_t { Unreadable, Invalid, Unsaved };
//   using ConfigError = base::KindError<ConfigErrorKind, ConfigErrorKind::Invalid>;
// `default_kind` is the kind of a value built without one.
template <class K, K default_kind = K{}>
requires std::is_enum_v<K>
struct KindError {
  using Kind = K;
  Kind kind = default_kind;
  std::string message;

  std::string text() const { return message; }
  friend std::string text(const KindError& e) { return e.message; }
  friend bool operator==(const KindError&, const KindError&) = default;
};

// Shorthand for the failure side of a std::expected.
template <class E>
std::unexpected<E> fail(E e) {
  return std::unexpected<E>(std::move(e));
}

}  // namespace quillmere::base

// Returns the std::expected `expr` from the enclosing function when it holds a failure; the failure
// type must be the function's own.
#define QM_TRY(expr)                               \
  do {                                             \
    if (auto qm_ok = (expr); !qm_ok) return qm_ok; \
  } while (false)
