#include "quillmere/base/json_write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "quillmere/base/base64.hpp"

namespace quillmere::base::json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Lays out a float from its shortest round-trip digits: plain notation when the decimal exponent
// lies in [plain_min, plain_max], else d.ddde±X. The text is put together in a local buffer and
// appended in one step.
template <class F>
void write_float(std::string& out, F v, int plain_min, int plain_max, bool fraction) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char text[64];
  char* t = text;
  if (std::signbit(v)) {
    *t++ = '-';
    v = -v;
  }
  if (v == 0) {
    std::memcpy(t, "0.0", 3);
    out.append(text, static_cast<std::size_t>(t + (fraction ? 3 : 1) - text));
    return;
  }

  char buf[48];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;  // the buffer holds any float's shortest form

  // buf is "d[.ddd]e±XX": gather the significant digits and the exponent.
  char digits[32];
  int n = 0;
  const char* p = buf;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // past 'e'
  const bool neg_exp = *p == '-';
  int exp = 0;
  for (++p; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (neg_exp) exp = -exp;

  auto put = [&t](const char* from, int count) {
    std::memcpy(t, from, static_cast<std::size_t>(count));
    t += count;
  };
  auto zeros = [&t](int count) {
    std::memset(t, '0', static_cast<std::size_t>(count));
    t += count;
  };
  if (exp >= plain_min && exp <= plain_max) {
    if (exp >= n - 1) {
      put(digits, n);
      zeros(exp - n + 1);
      if (fraction) put(".0", 2);
    } else if (exp >= 0) {
      put(digits, exp + 1);
      *t++ = '.';
      put(digits + exp + 1, n - exp - 1);
    } else {
      put("0.", 2);
      zeros(-exp - 1);
      put(digits, n);
    }
  } else {
    *t++ = digits[0];
    if (n > 1) {
      *t++ = '.';
      put(digits + 1, n - 1);
    }
    *t++ = 'e';
    *t++ = exp < 0 ? '-' : '+';
    t = std::to_chars(t, text + sizeof text, exp < 0 ? -exp : exp).ptr;
  }
  out.append(text, static_cast<std::size_t>(t - text));
}

// Bytes that a string cannot carry unchanged: the controls, the quotation mark, the reverse
// solidus.
constexpr auto needs_escape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Appends s between quotation marks, then `after` unless it is 0.
void append_escaped(std::string& out, std::string_view s, char after = 0) {
  // Most texts (keys, ids, names) need no escape: they are copied with their quotes in one step.
  std::size_t first = 0;
  while (first < s.size() && !needs_escape[static_cast<unsigned char>(s[first])]) ++first;
  if (first == s.size()) {
    const std::size_t at = out.size();
    const std::size_t size = at + s.size() + (after != 0 ? 3 : 2);
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
      p[at] = '"';
      std::memcpy(p + at + 1, s.data(), s.size());
      p[at + 1 + s.size()] = '"';
      if (after != 0) p[size - 1] = after;
      return size;
    });
    return;
  }
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = first; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needs_escape[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(hex_digits[c >> 4]);
        out.push_back(hex_digits[c & 0x0f]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  if (after != 0) out.push_back(after);
}

}  // namespace

JsonWriter::JsonWriter(Form form, std::size_t reserve) : form_(form) { out_.reserve(reserve); }

JsonWriter::JsonWriter(Form form, Floats floats, std::size_t reserve)
    : form_(form), floats_(floats) {
  out_.reserve(reserve);
}

JsonWriter JsonWriter::into(Form form, std::string buffer) {
  JsonWriter w(form, 0);
  buffer.clear();
  w.out_ = std::move(buffer);
  return w;
}

JsonWriter JsonWriter::nested(Form form, std::size_t depth, std::size_t reserve) {
  JsonWriter w(form, reserve);
  // As if the value followed a key inside `depth` containers: no separator before it, and each
  // of its lines indented one level further than the innermost of them.
  w.filled_.assign(depth, true);
  w.after_key_ = depth > 0;
  return w;
}

void JsonWriter::raw(std::string_view value) {
  before_value();
  out_.append(value);
}

void JsonWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

// Everything a value needs in front of it: nothing after a key or at the top level, else the
// separator of an array element.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (filled_.empty()) return;
  if (filled_.back()) out_.push_back(',');
  if (form_ == Form::Pretty) newline_indent(filled_.size());
  filled_.back() = true;
}

void JsonWriter::key(std::string_view k) {
  if (!filled_.empty()) {
    if (filled_.back()) out_.push_back(',');
    if (form_ == Form::Pretty) newline_indent(filled_.size());
    filled_.back() = true;
  }
  append_escaped(out_, k, ':');
  if (form_ == Form::Pretty) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::open(char c) {
  before_value();
  out_.push_back(c);
  filled_.push_back(false);
}

void JsonWriter::close(char c) {
  if (filled_.empty()) return;  // unbalanced call: keep the text as it is
  const bool filled = filled_.back();
  filled_.pop_back();
  if (filled && form_ == Form::Pretty) newline_indent(filled_.size());
  out_.push_back(c);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void JsonWriter::base64_string(std::span<const std::uint8_t> bytes) {
  before_value();
  out_.push_back('"');
  base64::encode_to(out_, bytes);
  out_.push_back('"');
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
}

void JsonWriter::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
}

void JsonWriter::f64(double v) {
  before_value();
  const bool shortest = floats_ == Floats::Shortest;
  if (shortest && !std::isfinite(v)) refused_ = true;
  write_float(out_, v, -5, 15, !shortest);
}

void JsonWriter::f32(float v) {
  before_value();
  const bool shortest = floats_ == Floats::Shortest;
  if (shortest && !std::isfinite(v)) refused_ = true;
  write_float(out_, v, -6, 12, !shortest);
}

std::string JsonWriter::take() {
  filled_.clear();
  after_key_ = false;
  refused_ = false;
  std::string text = std::move(out_);
  out_.clear();
  return text;
}

void write_json(JsonWriter& w, bool v) { w.boolean(v); }
void write_json(JsonWriter& w, double v) { w.f64(v); }
void write_json(JsonWriter& w, float v) { w.f32(v); }
void write_json(JsonWriter& w, std::string_view v) { w.string(v); }
void write_json(JsonWriter& w, const std::string& v) { w.string(v); }
void write_json(JsonWriter& w, const char* v) { w.string(v); }
void write_json(JsonWriter& w, const SocketAddr& v) { w.string(v.to_string()); }

}  // namespace quillmere::base::json
