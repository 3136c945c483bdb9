#pragma once
// The JSON forms of the Configurator's records: the one set of rules all its bindings share.
//
// Keys are matched exactly, letter case included; unknown keys are skipped with their value; no
// key is required (a missing key gives the member's default); JSON null is accepted for texts,
// lists, maps, records and byte blocks and leaves them without a value; numbers must be JSON
// numbers, integers without fraction or exponent and within their type's range; booleans are
// true and false only; enumerations are their wire names (white space around ignored) or their
// numbers. A list element or map value that is a record, a colour or a map must not be null.
//
// Writing gives compact JSON with every member in its listed order (null for one without a
// value), floats in the shortest text that reads back as the same value (150.0 as 150), maps in
// their own order, colours as arrays of bytes and byte blocks as padded base64. A NaN or an
// infinity cannot be written: the whole write fails.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/base/json_fwd.hpp"
#include "quillmere/configurator_kit/values.hpp"

namespace quillmere::base::json {
class JsonWriter;
}  // namespace quillmere::base::json

namespace quillmere::configurator_kit {

enum class WriteError : std::uint8_t {
  NonFinite,  // "a number to write is not finite"
};
std::string_view text(WriteError error);

namespace json_forms {

// The entries: ConfiguratorTopology, SharedList<MemberStatus>, SharedList<DiscoveredNode>,
// SharedList<JoinRequestStatus>, JoinRequestStatus, IpcFailure, Screen, MeshSettings,
// NodeConfig, ElevationState, ClipboardPolicy, Chord, CrashReportingConsent,
// NetworkAccessStatus, NetworkAccessSetting, PortalCatalogueState, PortalPreviewProgram,
// PortalChoiceMode, PortalDeclaration, PreviewWindow, DemoPortalSamples, AvailableUpdate.
// No other type has a form here.

// The T a JSON value holds; none for JSON null. A failure is a Decode failure with the reader's
// text (from a text with its place: "... at line L column C"). What the value's lists and texts
// take is taken from the allowance when one is given.
template <class T>
[[nodiscard]] std::expected<std::optional<T>, DecodeError> read(
    const base::json::HeldValue& value, base::json::Allowance* allowance = nullptr);
// The same from a whole UTF-8 text.
template <class T>
[[nodiscard]] std::expected<std::optional<T>, DecodeError> read_text(std::string_view text);

// Writes the value (null for none) at the writer's position. The writer must write floats in the
// shortest form (JsonWriter::Floats::Shortest); a non-finite float shows in `refused()`, and the
// caller then drops the whole text.
template <class T>
void write(base::json::JsonWriter& w, const std::optional<T>& value);
// The compact text of the value, null for none.
template <class T>
[[nodiscard]] std::expected<std::string, WriteError> write_text(const std::optional<T>& value);

}  // namespace json_forms
}  // namespace quillmere::configurator_kit
