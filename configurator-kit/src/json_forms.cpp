// The JSON form entries of the Configurator's records that have no group of their own.

#include "quillmere/configurator_kit/json_forms.hpp"

#include "json_forms_entry.hpp"
#include "quillmere/configurator_kit/group_records.hpp"
#include "quillmere/configurator_kit/layout_records.hpp"

namespace quillmere::configurator_kit {

std::string_view text(WriteError error) {
  switch (error) {
    case WriteError::NonFinite:
      return "a number to write is not finite";
  }
  return "unknown write error";
}

namespace json_forms {

// Wire records; the settings are in json_forms_settings.cpp, the Portals and updates in
// json_forms_portals.cpp.
QM_KIT_JSON_ENTRY(ConfiguratorTopology)
QM_KIT_JSON_ENTRY(SharedList<MemberStatus>)
QM_KIT_JSON_ENTRY(SharedList<DiscoveredNode>)
QM_KIT_JSON_ENTRY(SharedList<JoinRequestStatus>)
QM_KIT_JSON_ENTRY(JoinRequestStatus)
QM_KIT_JSON_ENTRY(IpcFailure)
QM_KIT_JSON_ENTRY(Screen)

}  // namespace json_forms
}  // namespace quillmere::configurator_kit
