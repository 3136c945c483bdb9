// The frame one start of the Configurator hands its launch argument to the running one in.

#include <string>

#include "quillmere/base/utf8.hpp"
#include "quillmere/configurator_kit/single_instance.hpp"

namespace quillmere::configurator_kit::launch_frame {

InstanceResult<std::vector<std::uint8_t>> encode(std::optional<std::string_view> argument) {
  const std::string_view text = argument.value_or(std::string_view{});
  if (text.size() > max_argument_bytes)
    return std::unexpected(
        InstanceError{InstanceError::Kind::InvalidData, "launch argument too long", {}});
  std::vector<std::uint8_t> frame;
  frame.reserve(2 + text.size());
  frame.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
  frame.insert(frame.end(), text.begin(), text.end());
  return frame;
}

std::optional<std::size_t> announced_length(std::span<const std::uint8_t, 2> header) {
  const std::size_t n = (std::size_t{header[0]} << 8) | header[1];
  if (n > max_argument_bytes) return std::nullopt;
  return n;
}

std::optional<std::string> argument(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  return base::utf8::lossy(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Decoded decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return {};
  const auto n = announced_length(bytes.first<2>());
  if (!n) return {Decoded::Status::TooLong, std::nullopt, 0};
  if (bytes.size() < 2 + *n) return {};
  return {Decoded::Status::Complete, argument(bytes.subspan(2, *n)), 2 + *n};
}

}  // namespace quillmere::configurator_kit::launch_frame

namespace quillmere::configurator_kit {

SessionEnd::Decision SessionEnd::decide(std::uint32_t message, std::uintptr_t wparam,
                                        std::intptr_t previous) {
  if (message == query_end_session) return {1, false};
  if (message == end_session && wparam != 0) return {0, true};
  return {previous, false};
}

}  // namespace quillmere::configurator_kit
