// The JSON form entries of the Node and Group settings records.

#include "json_forms_entry.hpp"
#include "quillmere/configurator_kit/network_records.hpp"
#include "quillmere/configurator_kit/settings_records.hpp"

namespace quillmere::configurator_kit {

namespace json_forms {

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

}  // namespace json_forms
}  // namespace quillmere::configurator_kit
