#include "quillmere/domain/clipboard.hpp"

#include <algorithm>
#include <limits>

namespace quillmere::domain {

ClipboardKind kind_of(const ClipboardRepresentation& representation) {
  return static_cast<ClipboardKind>(representation.index());
}

std::uint64_t byte_len(const ClipboardRepresentation& representation) {
  return std::visit(
      [](const auto& r) -> std::uint64_t {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ClipboardText>) return r.text.size();
        if constexpr (std::is_same_v<T, ClipboardHtml>) return r.html.size();
        if constexpr (std::is_same_v<T, ClipboardRtf> || std::is_same_v<T, ClipboardPng>) {
          return r.bytes.size();
        }
      },
      representation);
}

std::uint64_t ClipboardCopy::byte_len() const {
  std::uint64_t total = 0;
  for (const ClipboardRepresentation& r : representations) {
    const std::uint64_t n = quillmere::domain::byte_len(r);
    total = n > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + n;
  }
  return total;
}

std::optional<TrimmedCopy> ClipboardCopy::trim_to(ClipboardCopy copy, std::uint64_t limit) {
  if (copy.representations.empty()) return std::nullopt;
  // An empty Copy is refused before the limit is looked at: it would otherwise pass any limit.
  if (copy.byte_len() == 0) return std::nullopt;
  if (copy.byte_len() <= limit) return TrimmedCopy{std::move(copy), {}};

  std::vector<ClipboardKind> dropped;
  auto drop = [&](ClipboardKind kind) {
    const auto removed = std::erase_if(
        copy.representations, [&](const ClipboardRepresentation& r) { return kind_of(r) == kind; });
    if (removed > 0) dropped.push_back(kind);
  };

  drop(ClipboardKind::Png);
  if (copy.representations.empty()) return std::nullopt;
  if (copy.byte_len() > limit) {
    drop(ClipboardKind::Html);
    drop(ClipboardKind::Rtf);
  }
  const std::uint64_t len = copy.byte_len();
  if (len > limit || len == 0) return std::nullopt;
  return TrimmedCopy{std::move(copy), std::move(dropped)};
}

}  // namespace quillmere::domain
