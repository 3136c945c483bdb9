#pragma once
// The identity both deliverables share with the shell: the application user model id under
// which the service shows its toasts and which the Configurator's Start-menu shortcut carries, so
// that Windows files the toasts under the app, and the class id that activates it from a toast.

#include <string_view>

namespace quillmere::base {

inline constexpr std::string_view app_user_model_id = "net.quillmere.Quillmere";
inline constexpr std::string_view toast_activator_clsid = "{D4C25A4A-6323-4D45-8CC2-64B681DDC771}";

}  // namespace quillmere::base
