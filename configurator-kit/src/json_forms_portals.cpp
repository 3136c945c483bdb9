// The JSON form entries of the Portal records and the preview program ids made from them.

#include "json_forms_entry.hpp"
#include "quillmere/configurator_kit/portal_picker.hpp"
#include "quillmere/configurator_kit/portal_records.hpp"
#include "quillmere/configurator_kit/status_records.hpp"

namespace quillmere::configurator_kit {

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

// Portals
QM_KIT_JSON_ENTRY(PortalCatalogueState)
QM_KIT_JSON_ENTRY(PortalPreviewProgram)
QM_KIT_JSON_ENTRY(PortalChoiceMode)
QM_KIT_JSON_ENTRY(PortalDeclaration)
QM_KIT_JSON_ENTRY(PreviewWindow)
QM_KIT_JSON_ENTRY(DemoPortalSamples)
// Updates
QM_KIT_JSON_ENTRY(AvailableUpdate)

}  // namespace json_forms
}  // namespace quillmere::configurator_kit
