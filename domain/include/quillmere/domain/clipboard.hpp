#pragma once
// A Copy (clipboard content) as it is relayed between Nodes, and the rules that fit it to the
// relay's size limit.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillmere/base/record.hpp"

namespace quillmere::domain {

// The kinds of representation, in variant-index order.
enum class ClipboardKind : std::uint8_t { Text = 0, Html = 1, Rtf = 2, Png = 3 };
constexpr auto describe(base::record::Tag<ClipboardKind>) {
  return base::record::enumeration<ClipboardKind>(base::record::unit("Text", ClipboardKind::Text),
                                                  base::record::unit("Html", ClipboardKind::Html),
                                                  base::record::unit("Rtf", ClipboardKind::Rtf),
                                                  base::record::unit("Png", ClipboardKind::Png));
}

// Text and Html travel as text, Rtf and Png as byte strings.
struct ClipboardText {
  std::string text;
  bool operator==(const ClipboardText&) const = default;
};
constexpr auto describe(base::record::Tag<ClipboardText>) {
  return base::record::fields<ClipboardText>("Text",
                                             base::record::required("text", &ClipboardText::text));
}
struct ClipboardHtml {
  std::string html;
  bool operator==(const ClipboardHtml&) const = default;
};
constexpr auto describe(base::record::Tag<ClipboardHtml>) {
  return base::record::fields<ClipboardHtml>("Html",
                                             base::record::required("html", &ClipboardHtml::html));
}
struct ClipboardRtf {
  std::vector<std::uint8_t> bytes;
  bool operator==(const ClipboardRtf&) const = default;
};
constexpr auto describe(base::record::Tag<ClipboardRtf>) {
  return base::record::fields<ClipboardRtf>("Rtf",
                                            base::record::required("bytes", &ClipboardRtf::bytes));
}
struct ClipboardPng {
  std::vector<std::uint8_t> bytes;
  bool operator==(const ClipboardPng&) const = default;
};
constexpr auto describe(base::record::Tag<ClipboardPng>) {
  return base::record::fields<ClipboardPng>("Png",
                                            base::record::required("bytes", &ClipboardPng::bytes));
}

// One form of the content; the variant index is the kind.
using ClipboardRepresentation =
    std::variant<ClipboardText, ClipboardHtml, ClipboardRtf, ClipboardPng>;

ClipboardKind kind_of(const ClipboardRepresentation& representation);
// Payload size in bytes (texts count their UTF-8 bytes).
std::uint64_t byte_len(const ClipboardRepresentation& representation);

// The relay's limit on the size of one Copy (32 MiB).
inline constexpr std::uint64_t copy_relay_limit = 33'554'432;

struct TrimmedCopy;

struct ClipboardCopy {
  std::vector<ClipboardRepresentation> representations;  // in the clipboard's offered order
  bool concealed = false;

  bool operator==(const ClipboardCopy&) const = default;

  // Sum of the payload sizes (saturating).
  std::uint64_t byte_len() const;
  bool is_empty() const { return byte_len() == 0; }
  // Fits the Copy into `limit` bytes by dropping PNG, then HTML and RTF together; plain text is
  // never dropped. None when the Copy is empty or cannot be made to fit.
  static std::optional<TrimmedCopy> trim_to(ClipboardCopy copy, std::uint64_t limit);
};
constexpr auto describe(base::record::Tag<ClipboardCopy>) {
  return base::record::fields<ClipboardCopy>(
      "ClipboardCopy", base::record::required("representations", &ClipboardCopy::representations),
      base::record::required("concealed", &ClipboardCopy::concealed));
}

struct TrimmedCopy {
  ClipboardCopy copy;
  std::vector<ClipboardKind> dropped;  // in order of removal: Png, Html, Rtf at most
  bool operator==(const TrimmedCopy&) const = default;
};

// Why the relay did not send a Copy.
enum class ClipboardSkipReason : std::uint8_t { TooLarge = 0, Concealed = 1 };
constexpr auto describe(base::record::Tag<ClipboardSkipReason>) {
  return base::record::enumeration<ClipboardSkipReason>(
      base::record::unit("TooLarge", ClipboardSkipReason::TooLarge),
      base::record::unit("Concealed", ClipboardSkipReason::Concealed));
}

// The last outcome of the clipboard relay, as the Node's status reports it.
namespace clipboard_outcome {
struct Delivered {
  std::string from;
  std::string to;
  std::vector<ClipboardKind> dropped;  // representations the size limit left out
  bool operator==(const Delivered&) const = default;
};
constexpr auto describe(base::record::Tag<Delivered>) {
  return base::record::fields<Delivered>("Delivered",
                                         base::record::required("from", &Delivered::from),
                                         base::record::required("to", &Delivered::to),
                                         base::record::required("dropped", &Delivered::dropped));
}
struct Skipped {
  std::string from;
  ClipboardSkipReason reason = ClipboardSkipReason::TooLarge;
  bool operator==(const Skipped&) const = default;
};
constexpr auto describe(base::record::Tag<Skipped>) {
  return base::record::fields<Skipped>("Skipped", base::record::required("from", &Skipped::from),
                                       base::record::required("reason", &Skipped::reason));
}
struct Failed {
  std::string node;
  std::string reason;
  bool operator==(const Failed&) const = default;
};
constexpr auto describe(base::record::Tag<Failed>) {
  return base::record::fields<Failed>("Failed", base::record::required("node", &Failed::node),
                                      base::record::required("reason", &Failed::reason));
}
}  // namespace clipboard_outcome

// {"Skipped":{"from":"desk","reason":"TooLarge"}}
using ClipboardOutcome = std::variant<clipboard_outcome::Delivered, clipboard_outcome::Skipped,
                                      clipboard_outcome::Failed>;

}  // namespace quillmere::domain
