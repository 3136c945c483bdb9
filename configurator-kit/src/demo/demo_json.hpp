#pragma once
// The small JSON readings and the compact writer the demo Node's answers share; none of the
// readings fails on a wrong shape, each yields none instead.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/configurator_kit/demo_node.hpp"

namespace quillmere::configurator_kit::demo {

inline std::string compact(const std::function<void(base::json::JsonWriter&)>& write) {
  base::json::JsonWriter w(base::json::JsonWriter::Form::Compact,
                           base::json::JsonWriter::Floats::Shortest);
  write(w);
  return w.take();
}

// The named member of an object; none for anything else.
inline const base::json::HeldValue* member(const base::json::HeldValue* data,
                                           std::string_view name) {
  if (!data || !data->as_object()) return nullptr;
  return data->find(name);
}

inline std::optional<bool> as_flag(const base::json::HeldValue* v) {
  if (!v || !v->as_bool()) return std::nullopt;
  return *v->as_bool();
}

inline std::optional<std::string> as_text(const base::json::HeldValue* v) {
  if (!v || !v->as_string()) return std::nullopt;
  return *v->as_string();
}

// Any JSON number.
inline std::optional<double> as_number(const base::json::HeldValue* v) {
  if (!v) return std::nullopt;
  if (const auto* u = v->as_u64()) return static_cast<double>(*u);
  if (const auto* i = v->as_i64()) return static_cast<double>(*i);
  if (const auto* f = v->as_f64()) return *f;
  return std::nullopt;
}

inline DemoReply invalid() { return DemoReply::error("other", "Invalid request"); }

}  // namespace quillmere::configurator_kit::demo
