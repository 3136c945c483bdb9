#pragma once
// The bodies of the JSON form entries over base's reader and writer. Each source of the record
// groups includes this and instantiates its own records' entries with QM_KIT_JSON_ENTRY, so that
// no one source compiles the readers and writers of every record.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json_support.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"

namespace quillmere::configurator_kit::json_forms {

inline std::unexpected<DecodeError> decode_failure(const json::ReadError& e) {
  return std::unexpected(DecodeError{DecodeError::Kind::Decode, e.text()});
}

template <class T>
std::expected<std::optional<T>, DecodeError> read(const json::HeldValue& value,
                                                  json::Allowance* allowance) {
  if (value.is_null()) return std::optional<T>();
  json::HeldReader r(value, json::HeldRules::Document, allowance);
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

// The explicit instantiations of one record's four entries.
#define QM_KIT_JSON_ENTRY(T)                                                            \
  template std::expected<std::optional<T>, DecodeError> read<T>(const json::HeldValue&, \
                                                                json::Allowance*);      \
  template std::expected<std::optional<T>, DecodeError> read_text<T>(std::string_view); \
  template void write<T>(json::JsonWriter&, const std::optional<T>&);                   \
  template std::expected<std::string, WriteError> write_text<T>(const std::optional<T>&);

}  // namespace quillmere::configurator_kit::json_forms
