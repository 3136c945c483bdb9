#include "quillmere/configurator_kit/json_forms.hpp"

#include "json_support.hpp"
#include "quillmere/configurator_kit/group_records.hpp"
#include "quillmere/configurator_kit/layout_records.hpp"
#include "quillmere/configurator_kit/network_records.hpp"
#include "quillmere/configurator_kit/portal_picker.hpp"
#include "quillmere/configurator_kit/portal_records.hpp"
#include "quillmere/configurator_kit/settings_records.hpp"
#include "quillmere/configurator_kit/status_records.hpp"

namespace quillmere::configurator_kit {

std::string_view text(WriteError error) {
  switch (error) {
    case WriteError::NonFinite:
      return "a number to write is not finite";
  }
  return "unknown write error";
}

PreviewProgramId PreviewProgramId::of(const PortalOption& option) {
  // A declaration read from a frame holds only finite numbers, so its text can always be written.
  auto text = json_forms::write_text<PortalDeclaration>(option.declaration);
  return PreviewProgramId{option.key, option.version, option.source, text ? *text : std::string()};
}

PreviewProgramId PreviewProgramId::of(const PickerPortal& portal) {
  auto text = json_forms::write_text<PortalDeclaration>(portal.declaration);
  return PreviewProgramId{portal.key, portal.version, portal.source, text ? *text : std::string()};
}

void PaletteEdit::write(json::JsonWriter& w) const {
  using json::write_json;
  write_json(w, kind);
}

namespace json_forms {

namespace {

std::unexpected<DecodeError> decode_failure(const json::ReadError& e) {
  return std::unexpected(DecodeError{DecodeError::Kind::Decode, e.text()});
}

}  // namespace

template <class T>
std::expected<std::optional<T>, DecodeError> read(const json::HeldValue& value) {
  if (value.is_null()) return std::optional<T>();
  json::HeldReader r(value, json::HeldRules::Document);
  T out{};
  if (auto st = r.read(out); !st) return decode_failure(st.error());
  return std::optional<T>(std::move(out));
}

template <class T>
std::expected<std::optional<T>, DecodeError> read_text(std::string_view text) {
  json::TextReader r(text);
  std::optional<T> out;
  if (auto st = r.read(out); !st) return decode_failure(st.error());
  if (auto st = r.finish(); !st) return decode_failure(st.error());
  return out;
}

template <class T>
void write(json::JsonWriter& w, const std::optional<T>& value) {
  using json::write_json;
  write_json(w, value);
}

template <class T>
std::expected<std::string, WriteError> write_text(const std::optional<T>& value) {
  json::JsonWriter w(json::JsonWriter::Form::Compact, json::JsonWriter::Floats::Shortest);
  write(w, value);
  if (w.refused()) return std::unexpected(WriteError::NonFinite);
  return w.take();
}

#define QM_KIT_JSON_ENTRY(T)                                                             \
  template std::expected<std::optional<T>, DecodeError> read<T>(const json::HeldValue&); \
  template std::expected<std::optional<T>, DecodeError> read_text<T>(std::string_view);  \
  template void write<T>(json::JsonWriter&, const std::optional<T>&);                    \
  template std::expected<std::string, WriteError> write_text<T>(const std::optional<T>&);

// Wire records
QM_KIT_JSON_ENTRY(ConfiguratorTopology)
QM_KIT_JSON_ENTRY(SharedList<MemberStatus>)
QM_KIT_JSON_ENTRY(SharedList<DiscoveredNode>)
QM_KIT_JSON_ENTRY(SharedList<JoinRequestStatus>)
QM_KIT_JSON_ENTRY(JoinRequestStatus)
QM_KIT_JSON_ENTRY(IpcFailure)
QM_KIT_JSON_ENTRY(Screen)
// Settings
QM_KIT_JSON_ENTRY(MeshSettings)
QM_KIT_JSON_ENTRY(NodeConfig)
QM_KIT_JSON_ENTRY(ElevationState)
QM_KIT_JSON_ENTRY(ClipboardPolicy)
QM_KIT_JSON_ENTRY(Chord)
QM_KIT_JSON_ENTRY(CrashReportingConsent)
// Network access
QM_KIT_JSON_ENTRY(NetworkAccessStatus)
QM_KIT_JSON_ENTRY(NetworkAccessSetting)
// Portals
QM_KIT_JSON_ENTRY(PortalCatalogueState)
QM_KIT_JSON_ENTRY(PortalPreviewProgram)
QM_KIT_JSON_ENTRY(PortalChoiceMode)
QM_KIT_JSON_ENTRY(PortalDeclaration)
QM_KIT_JSON_ENTRY(PreviewWindow)
QM_KIT_JSON_ENTRY(DemoPortalSamples)
// Updates
QM_KIT_JSON_ENTRY(AvailableUpdate)

#undef QM_KIT_JSON_ENTRY

}  // namespace json_forms
}  // namespace quillmere::configurator_kit
