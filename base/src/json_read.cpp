#include "quillmere/base/json_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "quillmere/base/hex.hpp"

namespace quillmere::base::json {

// ---------------------------------------------------------------------------------------------
// Texts

std::string ReadError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field_text(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field_text(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; `none` when there is no name.
std::string expected_names(const std::string_view* names, std::size_t count,
                           std::string_view none) {
  if (count == 0) return std::string(none);
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string list = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) list += ", ";
    list += '`';
    list += names[i];
    list += '`';
  }
  return list;
}

}  // namespace

std::string unknown_variant_text(std::string_view name, const std::string_view* names,
                                 std::size_t count) {
  return fmt::format("unknown variant `{}`, expected {}", name,
                     expected_names(names, count, "there are no variants"));
}

std::string unknown_field_text(std::string_view name, const std::string_view* names,
                               std::size_t count) {
  return fmt::format("unknown field `{}`, expected {}", name,
                     expected_names(names, count, "there are no fields"));
}

std::string array_length_text(std::size_t n) { return fmt::format("an array of length {}", n); }

std::string found_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }

std::string found_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }

std::string found_float(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string digits(buf, ec == std::errc{} ? end : buf);
  std::string out;
  const auto e = digits.find('e');
  if (e != std::string::npos) {
    // "1e+20" -> "1e20", "1.5e-07" -> "1.5e-7"
    out = digits.substr(0, e + 1);
    std::size_t i = e + 1;
    if (i < digits.size() && digits[i] == '+') ++i;
    if (i < digits.size() && digits[i] == '-') out += digits[i++];
    while (i + 1 < digits.size() && digits[i] == '0') ++i;
    out += digits.substr(i);
  } else {
    out = digits;
    if (std::isfinite(v) && out.find('.') == std::string::npos) out += ".0";
  }
  return fmt::format("floating point `{}`", out);
}

std::string found_string(std::string_view s) {
  std::string out = "string \"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string found_held(const HeldValue& v) {
  switch (v.kind()) {
    case HeldKind::Null:
      return "null";
    case HeldKind::Bool:
      return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case HeldKind::U64:
      return found_unsigned(*v.as_u64());
    case HeldKind::I64:
      return found_signed(*v.as_i64());
    case HeldKind::F64:
      return found_float(*v.as_f64());
    case HeldKind::String:
      return found_string(*v.as_string());
    case HeldKind::Array:
      return "sequence";
    case HeldKind::Object:
      return "map";
  }
  return "null";
}

// ---------------------------------------------------------------------------------------------
// Held values

const HeldValue* HeldValue::find(std::string_view key) const {
  if (const auto* obj = as_object()) {
    for (const auto& m : *obj) {
      if (m.key == key) return &m.value;
    }
  }
  return nullptr;
}

bool operator==(const HeldValue& a, const HeldValue& b) { return a.value == b.value; }

// ---------------------------------------------------------------------------------------------
// The streaming source

namespace {

constexpr std::string_view control_text =
    "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80), 0 when it is
// malformed, or -1 when the text ends inside it.
int utf8_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

}  // namespace

ReadError TextReader::error_at(std::string message, std::size_t end) const {
  end = std::min(end, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return ReadError{std::move(message), line, end - line_start};
}

ReadError TextReader::error(std::string message) const {
  return error_at(std::move(message), pos_);
}

ReadError TextReader::peek_error(std::string message) {
  skip_ws();
  return error_at(std::move(message), pos_ + 1);
}

ReadError TextReader::place(ReadError e) const {
  if (e.line == 0) {
    const ReadError here = error(std::string());
    e.line = here.line;
    e.column = here.column;
  }
  return e;
}

Status TextReader::finish() {
  if (peek() >= 0) return fail_next("trailing characters");
  return {};
}

Status TextReader::enter() {
  // Fails where the counter would reach 0, and leaves it there untouched.
  if (depth_ <= 1) return fail_next("recursion limit exceeded");
  --depth_;
  return {};
}

Status TextReader::colon() {
  const int b = peek();
  if (b == ':') {
    bump();
    return {};
  }
  if (b < 0) return fail_next("EOF while parsing an object");
  return fail_next("expected `:`");
}

Status TextReader::read_ident(std::string_view lit) {
  // The first letter has been seen at pos_.
  ++pos_;
  for (std::size_t k = 1; k < lit.size(); ++k) {
    if (pos_ >= text_.size()) return std::unexpected(error_at("EOF while parsing a value", pos_));
    if (text_[pos_] != lit[k]) return std::unexpected(error_at("expected ident", pos_ + 1));
    ++pos_;
  }
  return {};
}

Status TextReader::read_null() {
  if (peek() != 'n') return unexpected_for_value("unit");
  return read_ident("null");
}

namespace {
// The bytes a string may hold as they stand: ASCII except the quotation mark, the backslash and
// the control characters.
constexpr std::array<bool, 256> plain_string_bytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();
}  // namespace

Status TextReader::read_str(std::string_view& out) {
  const std::size_t n = text_.size();
  const char* const data = text_.data();
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  bool escaped = false;
  for (;;) {
    std::size_t i = pos_;
    for (;;) {
      while (i < n && plain_string_bytes[static_cast<unsigned char>(data[i])]) ++i;
      if (i >= n) return std::unexpected(error_at("EOF while parsing a string", n));
      const auto c = static_cast<unsigned char>(data[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      const int len = utf8_sequence(text_, i);
      if (len < 0) return std::unexpected(error_at("EOF while parsing a string", n));
      if (len == 0) return std::unexpected(error_at("invalid unicode code point", i + 1));
      i += static_cast<std::size_t>(len);
    }
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      if (!escaped) {
        out = text_.substr(start, i - start);
      } else {
        scratch_.append(text_.data() + pos_, i - pos_);
        out = scratch_;
      }
      pos_ = i + 1;
      return {};
    }
    if (c < 0x20) return std::unexpected(error_at(std::string(control_text), i + 1));
    // A backslash.
    if (!escaped) {
      escaped = true;
      scratch_.assign(text_.data() + start, i - start);
    } else {
      scratch_.append(text_.data() + pos_, i - pos_);
    }
    pos_ = i + 1;
    if (auto st = read_escape(); !st) return st;
  }
}

Status TextReader::read_escape() {
  // The backslash has been consumed; the escape's text goes to scratch_.
  const std::size_t n = text_.size();
  if (pos_ >= n) return std::unexpected(error_at("EOF while parsing a string", n));
  const char e = text_[pos_++];
  switch (e) {
    case '"':
      scratch_ += '"';
      return {};
    case '\\':
      scratch_ += '\\';
      return {};
    case '/':
      scratch_ += '/';
      return {};
    case 'b':
      scratch_ += '\b';
      return {};
    case 'f':
      scratch_ += '\f';
      return {};
    case 'n':
      scratch_ += '\n';
      return {};
    case 'r':
      scratch_ += '\r';
      return {};
    case 't':
      scratch_ += '\t';
      return {};
    case 'u':
      return read_unicode_escape();
    default:
      return std::unexpected(error_at("invalid escape", pos_));
  }
}

Status TextReader::read_hex4(std::uint32_t& cp) {
  const std::size_t n = text_.size();
  cp = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= n) return std::unexpected(error_at("EOF while parsing a string", n));
    const int h = hex::digit_value(text_[pos_++]);
    if (h < 0) return std::unexpected(error_at("invalid escape", pos_));
    cp = cp * 16 + static_cast<std::uint32_t>(h);
  }
  return {};
}

Status TextReader::read_unicode_escape() {
  // "\u" has been consumed; a leading surrogate takes its trailing one's escape with it.
  const std::size_t n = text_.size();
  std::uint32_t cp = 0;
  if (auto st = read_hex4(cp); !st) return st;
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return std::unexpected(error_at("lone leading surrogate in hex escape", pos_));
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ >= n) return std::unexpected(error_at("EOF while parsing a string", n));
    if (text_[pos_] != '\\') {
      return std::unexpected(error_at("unexpected end of hex escape", pos_ + 1));
    }
    ++pos_;
    if (pos_ >= n) return std::unexpected(error_at("EOF while parsing a string", n));
    if (text_[pos_] != 'u') {
      return std::unexpected(error_at("unexpected end of hex escape", pos_ + 1));
    }
    ++pos_;
    std::uint32_t low = 0;
    if (auto st = read_hex4(low); !st) return st;
    if (low < 0xDC00 || low > 0xDFFF) {
      return std::unexpected(error_at("lone leading surrogate in hex escape", pos_));
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(scratch_, cp);
  return {};
}

Status TextReader::skip_str() {
  const std::size_t n = text_.size();
  ++pos_;
  for (;;) {
    if (pos_ >= n) return std::unexpected(error_at("EOF while parsing a string", n));
    const auto c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '"') return {};
    if (c < 0x20) return std::unexpected(error_at(std::string(control_text), pos_));
    if (c != '\\') continue;
    if (pos_ >= n) return std::unexpected(error_at("EOF while parsing a string", n));
    const char e = text_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        continue;
      case 'u':
        for (int k = 0; k < 4; ++k) {
          if (pos_ >= n) return std::unexpected(error_at("EOF while parsing a string", n));
          if (hex::digit_value(text_[pos_++]) < 0)
            return std::unexpected(error_at("invalid escape", pos_));
        }
        continue;
      default:
        return std::unexpected(error_at("invalid escape", pos_));
    }
  }
}

// Grammar only: advances over one number. The first byte is '-' or a digit.
Status TextReader::skip_number() {
  const std::size_t n = text_.size();
  if (text_[pos_] == '-') ++pos_;
  if (pos_ >= n) return std::unexpected(error_at("EOF while parsing a value", n));
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(text_[pos_]))
      return std::unexpected(error_at("invalid number", pos_ + 1));
  } else if (is_digit(text_[pos_])) {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  } else {
    return std::unexpected(error_at("invalid number", pos_ + 1));
  }
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n) return std::unexpected(error_at("EOF while parsing a value", n));
    if (!is_digit(text_[pos_])) return std::unexpected(error_at("invalid number", pos_ + 1));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return std::unexpected(error_at("EOF while parsing a value", n));
    if (!is_digit(text_[pos_])) return std::unexpected(error_at("invalid number", pos_ + 1));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  return {};
}

Status TextReader::read_number(Number& out) {
  const std::size_t start = pos_;
  if (auto st = skip_number(); !st) return st;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  const bool negative = *first == '-';
  const char* digits = negative ? first + 1 : first;
  const bool integer = std::find_if(digits, last, [](char ch) { return !is_digit(ch); }) == last;
  if (integer) {
    std::uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(digits, last, magnitude);
    if (ec == std::errc{}) {
      if (!negative) {
        out.kind = Number::Kind::U64;
        out.u = magnitude;
        return {};
      }
      constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
      if (magnitude != 0 && magnitude <= min_magnitude) {
        out.kind = Number::Kind::I64;
        out.i = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
        return {};
      }
      // -0 and negative integers beyond 64 bits are floats.
    }
  }
  out.kind = Number::Kind::F64;
  auto [p, ec] = std::from_chars(first, last, out.f);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: decide by the decimal magnitude of the first significant digit.
    long long exponent = 0;
    const char* e = std::find_if(digits, last, [](char ch) { return ch == 'e' || ch == 'E'; });
    if (e != last) {
      const char* q = e + 1;
      bool neg_exp = false;
      if (*q == '+' || *q == '-') neg_exp = *q++ == '-';
      for (; q < last; ++q)
        exponent = std::min<long long>(exponent * 10 + (*q - '0'), 1'000'000'000);
      if (neg_exp) exponent = -exponent;
    }
    long long place = 0;  // decimal place of the first significant digit
    bool found = false;
    long long int_digits = 0;
    const char* q = digits;
    for (; q < e && *q != '.'; ++q) ++int_digits;
    long long index = 0;
    for (const char* r = digits; r < e; ++r) {
      if (*r == '.') continue;
      if (*r != '0') {
        place = int_digits - 1 - index;
        found = true;
        break;
      }
      ++index;
    }
    if (found && place + exponent >= 0)
      return std::unexpected(error_at("number out of range", pos_));
    out.f = negative ? -0.0 : 0.0;
  }
  return {};
}

Status TextReader::unexpected_for_value(std::string_view expected) {
  return std::unexpected(invalid_type_next(expected));
}

ReadError TextReader::invalid_type_next(std::string_view expected) {
  const int b = peek();
  switch (b) {
    case -1:
      return peek_error("EOF while parsing a value");
    case 'n':
      if (auto st = read_ident("null"); !st) return st.error();
      return error(invalid_type_text("null", expected));
    case 't':
      if (auto st = read_ident("true"); !st) return st.error();
      return error(invalid_type_text("boolean `true`", expected));
    case 'f':
      if (auto st = read_ident("false"); !st) return st.error();
      return error(invalid_type_text("boolean `false`", expected));
    case '"': {
      std::string_view s;
      if (auto st = read_str(s); !st) return st.error();
      return error(invalid_type_text(found_string(s), expected));
    }
    case '[':
      return peek_error(invalid_type_text("sequence", expected));
    case '{':
      return peek_error(invalid_type_text("map", expected));
    default:
      if (b == '-' || is_digit(b)) {
        Number num{};
        if (auto st = read_number(num); !st) return st.error();
        switch (num.kind) {
          case Number::Kind::U64:
            return error(invalid_type_text(found_unsigned(num.u), expected));
          case Number::Kind::I64:
            return error(invalid_type_text(found_signed(num.i), expected));
          case Number::Kind::F64:
            return error(invalid_type_text(found_float(num.f), expected));
        }
      }
      return peek_error("expected value");
  }
}

Status TextReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  const int b = peek();
  if (b != '-' && !is_digit(b)) return unexpected_for_value(expected);
  Number num{};
  if (auto st = read_number(num); !st) return st;
  switch (num.kind) {
    case Number::Kind::U64:
      if (num.u > max) return fail(invalid_value_text(found_unsigned(num.u), expected));
      out = num.u;
      return {};
    case Number::Kind::I64:
      return fail(invalid_value_text(found_signed(num.i), expected));
    case Number::Kind::F64:
      return fail(invalid_type_text(found_float(num.f), expected));
  }
  return {};
}

Status TextReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                               std::string_view expected) {
  const int b = peek();
  if (b != '-' && !is_digit(b)) return unexpected_for_value(expected);
  Number num{};
  if (auto st = read_number(num); !st) return st;
  switch (num.kind) {
    case Number::Kind::U64:
      if (num.u > static_cast<std::uint64_t>(max))
        return fail(invalid_value_text(found_unsigned(num.u), expected));
      out = static_cast<std::int64_t>(num.u);
      return {};
    case Number::Kind::I64:
      if (num.i < min) return fail(invalid_value_text(found_signed(num.i), expected));
      out = num.i;
      return {};
    case Number::Kind::F64:
      return fail(invalid_type_text(found_float(num.f), expected));
  }
  return {};
}

Status TextReader::read_f64(double& out) {
  const int b = peek();
  if (b != '-' && !is_digit(b)) return unexpected_for_value("f64");
  Number num{};
  if (auto st = read_number(num); !st) return st;
  switch (num.kind) {
    case Number::Kind::U64:
      out = static_cast<double>(num.u);
      break;
    case Number::Kind::I64:
      out = static_cast<double>(num.i);
      break;
    case Number::Kind::F64:
      out = num.f;
      break;
  }
  return {};
}

Status TextReader::read_bool(bool& out) {
  const int b = peek();
  if (b == 't') {
    out = true;
    return read_ident("true");
  }
  if (b == 'f') {
    out = false;
    return read_ident("false");
  }
  return unexpected_for_value("a boolean");
}

Status TextReader::read_string_view(std::string_view& out, std::string_view expected) {
  if (peek() != '"') return unexpected_for_value(expected);
  return read_str(out);
}

Status TextReader::read_string(std::string& out, std::string_view expected) {
  std::string_view s;
  if (auto st = read_string_view(s, expected); !st) return st;
  if (auto st = hold(string_cost(s.size())); !st) return st;
  out.assign(s);
  return {};
}

Status TextReader::open_record(Container& c, bool& is_array, const RecordNaming& naming) {
  const int b = peek();
  if (b == '{' || (b == '[' && !naming.object_only)) {
    if (auto st = enter(); !st) return st;
    bump();
    c.first = true;
    is_array = b == '[';
    return {};
  }
  return unexpected_for_value(naming.expecting_text());
}

Status TextReader::open_array(Container& c, std::string_view expected) {
  if (peek() != '[') return unexpected_for_value(expected);
  if (auto st = enter(); !st) return st;
  bump();
  c.first = true;
  return {};
}

Status TextReader::open_object(Container& c, std::string_view expected) {
  if (peek() != '{') return unexpected_for_value(expected);
  if (auto st = enter(); !st) return st;
  bump();
  c.first = true;
  return {};
}

Status TextReader::next_key(Container& c, bool& has, std::string_view& key) {
  int b = peek();
  if (b == '}') {
    bump();
    leave();
    has = false;
    return {};
  }
  if (b < 0) return fail_next("EOF while parsing an object");
  if (!c.first) {
    if (b != ',') return fail_next("expected `,` or `}`");
    bump();
    b = peek();
    if (b == '}') return fail_next("trailing comma");
    if (b < 0) return fail_next("EOF while parsing a value");
  }
  c.first = false;
  if (b != '"') return fail_next("key must be a string");
  has = true;
  return read_str(key);
}

Status TextReader::next_element(Container& c, bool& has) {
  int b = peek();
  if (b < 0) return fail_next("EOF while parsing a list");
  if (b == ']') {
    bump();
    leave();
    has = false;
    return {};
  }
  if (!c.first) {
    if (b != ',') return fail_next("expected `,` or `]`");
    bump();
    b = peek();
    if (b == ']') return fail_next("trailing comma");
    if (b < 0) return fail_next("EOF while parsing a value");
  }
  c.first = false;
  has = true;
  return {};
}

Status TextReader::end_exact(Container&, std::size_t) {
  const int b = peek();
  if (b == ']') {
    bump();
    leave();
    return {};
  }
  if (b < 0) return fail_next("EOF while parsing a list");
  if (b == ',') {
    bump();
    if (peek() == ']') return fail_next("trailing comma");
  }
  return fail_next("trailing characters");
}

Status TextReader::open_variant(Variant& v, std::string_view& name) {
  const int b = peek();
  if (b == '"') {
    v.object = false;
    return read_str(name);
  }
  if (b == '{') {
    if (auto st = enter(); !st) return st;
    bump();
    v.object = true;
    const int k = peek();
    if (k == '"') return read_str(name);
    if (k < 0) return fail_next("EOF while parsing an object");
    if (k == '}') return fail_next("expected value");
    return fail_next("key must be a string");
  }
  if (b < 0) return fail_next("EOF while parsing a value");
  return fail_next("expected value");
}

Status TextReader::variant_unit(Variant& v) {
  if (!v.object) return {};
  if (auto st = colon(); !st) return st;
  return read_null();
}

Status TextReader::variant_payload(Variant& v) {
  if (!v.object) return fail(invalid_type_text("unit variant", "newtype variant"));
  return colon();
}

Status TextReader::close_variant(Variant& v) {
  if (!v.object) return {};
  const int b = peek();
  if (b == '}') {
    bump();
    leave();
    return {};
  }
  if (b < 0) return fail_next("EOF while parsing an object");
  return fail_next("expected value");
}

// The open brackets of a skipped value as a stack of bits (1 = object); the first 64 levels
// need no allocation.
class TextReader::SkipStack {
 public:
  std::size_t depth() const { return depth_; }
  void push(bool object) {
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    std::uint64_t* word = &low_bits_;
    if (depth_ >= 64) {
      const std::size_t w = depth_ / 64 - 1;
      if (w >= high_bits_.size()) high_bits_.push_back(0);
      word = &high_bits_[w];
    }
    if (object) {
      *word |= bit;
    } else {
      *word &= ~bit;
    }
    ++depth_;
  }
  void pop() { --depth_; }
  bool top_is_object() const {
    const std::size_t d = depth_ - 1;
    const std::uint64_t word = d < 64 ? low_bits_ : high_bits_[d / 64 - 1];
    return ((word >> (d % 64)) & 1) != 0;
  }

 private:
  std::uint64_t low_bits_ = 0;
  std::vector<std::uint64_t> high_bits_;
  std::size_t depth_ = 0;
};

Status TextReader::skip_value() {
  SkipStack open;
  for (;;) {
    bool opened = false;
    if (auto st = skip_due(open, opened); !st) return st;
    if (opened) continue;
    bool more = false;
    if (auto st = skip_closing(open, more); !st) return st;
    if (!more) return {};
  }
}

Status TextReader::skip_due(SkipStack& open, bool& opened) {
  // A value is due: a scalar is skipped whole, a bracket is opened.
  const int b = peek();
  switch (b) {
    case -1:
      return fail_next("EOF while parsing a value");
    case '"':
      return skip_str();
    case 'n':
      return read_ident("null");
    case 't':
      return read_ident("true");
    case 'f':
      return read_ident("false");
    case '[':
      return skip_open(open, false, opened);
    case '{':
      return skip_open(open, true, opened);
    default:
      if (b == '-' || is_digit(b)) return skip_number();
      return fail_next("expected value");
  }
}

Status TextReader::skip_open(SkipStack& open, bool object, bool& opened) {
  // In a stored text or a frame the skipped levels count on top of the open ones, as enter()
  // counts them.
  if (nesting_ != Nesting::Message && open.depth() + 1 >= depth_)
    return fail_next("recursion limit exceeded");
  bump();
  const int nb = peek();
  if (nb == (object ? '}' : ']')) {
    bump();
    return {};
  }
  if (nb < 0) return fail_next(object ? "EOF while parsing an object" : "EOF while parsing a list");
  if (object)
    if (auto st = skip_key(nb); !st) return st;
  open.push(object);
  opened = true;
  return {};
}

Status TextReader::skip_key(int b) {
  if (b != '"') return fail_next("key must be a string");
  if (auto st = skip_str(); !st) return st;
  return colon();
}

Status TextReader::skip_closing(SkipStack& open, bool& more) {
  // A value has ended: close brackets until another value is due, or none is left open.
  for (;;) {
    if (open.depth() == 0) return {};
    const bool object = open.top_is_object();
    const int nb = peek();
    if (nb == (object ? '}' : ']')) {
      bump();
      open.pop();
      continue;
    }
    if (nb < 0)
      return fail_next(object ? "EOF while parsing an object" : "EOF while parsing a list");
    if (nb != ',') return fail_next(object ? "expected `,` or `}`" : "expected `,` or `]`");
    bump();
    const int after = peek();
    if (after == (object ? '}' : ']')) return fail_next("trailing comma");
    if (after < 0) return fail_next("EOF while parsing a value");
    if (object)
      if (auto st = skip_key(after); !st) return st;
    more = true;
    return {};
  }
}

Status TextReader::read_held(HeldValue& out) { return read_held_at(out); }

// Recursion is bounded by the depth budget (at most 127 levels, 64 for a frame).
Status TextReader::read_held_at(HeldValue& out) {
  const int b = peek();
  switch (b) {
    case -1:
      return fail_next("EOF while parsing a value");
    case 'n':
      out.value = nullptr;
      return read_ident("null");
    case 't':
      out.value = true;
      return read_ident("true");
    case 'f':
      out.value = false;
      return read_ident("false");
    case '"': {
      std::string_view s;
      if (auto st = read_str(s); !st) return st;
      if (auto st = hold(string_cost(s.size())); !st) return st;
      out.value = std::string(s);
      return {};
    }
    case '[': {
      if (auto st = enter(); !st) return st;
      bump();
      HeldValue::Array arr;
      Container c;
      for (;;) {
        bool has = false;
        if (auto st = next_element(c, has); !st) return st;
        if (!has) break;
        if (auto st = grow_for_one(*this, arr); !st) return st;
        if (auto st = read_held_at(arr.emplace_back()); !st) return st;
      }
      // A held tree is kept whole until it is read: its lists keep no spare room.
      if (allowance_)
        if (auto st = fit_to_size(*this, arr); !st) return st;
      out.value = std::move(arr);
      return {};
    }
    case '{': {
      if (auto st = enter(); !st) return st;
      bump();
      HeldValue::Object obj;
      Container c;
      for (;;) {
        bool has = false;
        std::string_view key;
        if (auto st = next_key(c, has, key); !st) return st;
        if (!has) break;
        if (auto st = grow_for_one(*this, obj); !st) return st;
        if (auto st = hold(string_cost(key.size())); !st) return st;
        HeldMember& m = obj.emplace_back();
        m.key.assign(key);
        if (auto st = colon(); !st) return st;
        if (auto st = read_held_at(m.value); !st) return st;
      }
      if (allowance_)
        if (auto st = fit_to_size(*this, obj); !st) return st;
      out.value = std::move(obj);
      return {};
    }
    default:
      if (b == '-' || is_digit(b)) {
        Number num{};
        if (auto st = read_number(num); !st) return st;
        switch (num.kind) {
          case Number::Kind::U64:
            out.value = num.u;
            break;
          case Number::Kind::I64:
            out.value = num.i;
            break;
          case Number::Kind::F64:
            out.value = num.f;
            break;
        }
        return {};
      }
      return fail_next("expected value");
  }
}

ReadResult<HeldValue> parse_held(std::string_view text, Nesting nesting, Allowance* allowance) {
  TextReader r(text, nesting, allowance);
  HeldValue v;
  if (auto st = r.read_held(v); !st) return std::unexpected(std::move(st).error());
  if (auto st = r.finish(); !st) return std::unexpected(std::move(st).error());
  return v;
}

// ---------------------------------------------------------------------------------------------
// The held source

namespace {

std::vector<std::uint32_t> stored_order(const HeldValue::Object& obj) {
  std::vector<std::uint32_t> order(obj.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return obj[a].key < obj[b].key; });
  // Of a repeated key only the last one stays.
  std::vector<std::uint32_t> kept;
  kept.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && obj[order[i]].key == obj[order[i + 1]].key) continue;
    kept.push_back(order[i]);
  }
  return kept;
}

}  // namespace

std::unexpected<ReadError> HeldReader::invalid_type(std::string_view expected) const {
  return fail(invalid_type_text(found_held(*cur_), expected));
}

Status HeldReader::read_null() {
  if (!cur_->is_null()) return invalid_type("unit");
  return {};
}

Status HeldReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  switch (cur_->kind()) {
    case HeldKind::U64: {
      const std::uint64_t v = *cur_->as_u64();
      if (v > max) return fail(invalid_value_text(found_unsigned(v), expected));
      out = v;
      return {};
    }
    case HeldKind::I64:
      return fail(invalid_value_text(found_signed(*cur_->as_i64()), expected));
    default:
      return invalid_type(expected);
  }
}

Status HeldReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                               std::string_view expected) {
  switch (cur_->kind()) {
    case HeldKind::U64: {
      const std::uint64_t v = *cur_->as_u64();
      if (v > static_cast<std::uint64_t>(max))
        return fail(invalid_value_text(found_unsigned(v), expected));
      out = static_cast<std::int64_t>(v);
      return {};
    }
    case HeldKind::I64: {
      const std::int64_t v = *cur_->as_i64();
      if (v < min) return fail(invalid_value_text(found_signed(v), expected));
      out = v;
      return {};
    }
    default:
      return invalid_type(expected);
  }
}

Status HeldReader::read_f64(double& out) {
  switch (cur_->kind()) {
    case HeldKind::U64:
      out = static_cast<double>(*cur_->as_u64());
      return {};
    case HeldKind::I64:
      out = static_cast<double>(*cur_->as_i64());
      return {};
    case HeldKind::F64:
      out = *cur_->as_f64();
      return {};
    default:
      return invalid_type("f64");
  }
}

Status HeldReader::read_bool(bool& out) {
  if (const bool* b = cur_->as_bool()) {
    out = *b;
    return {};
  }
  return invalid_type("a boolean");
}

Status HeldReader::read_string_view(std::string_view& out, std::string_view expected) {
  if (const std::string* s = cur_->as_string()) {
    out = *s;
    return {};
  }
  return invalid_type(expected);
}

Status HeldReader::read_string(std::string& out, std::string_view expected) {
  if (const std::string* s = cur_->as_string()) {
    if (auto st = hold(string_cost(s->size())); !st) return st;
    out = *s;
    return {};
  }
  return invalid_type(expected);
}

Status HeldReader::open_record(Container& c, bool& is_array, const RecordNaming& naming) {
  if (const auto* obj = cur_->as_object()) {
    c.node = cur_;
    c.next = 0;
    if (rules_ == HeldRules::Stored) c.order = stored_order(*obj);
    is_array = false;
    return {};
  }
  if (cur_->as_array() && !naming.object_only) {
    c.node = cur_;
    c.next = 0;
    is_array = true;
    return {};
  }
  return invalid_type(naming.expecting_text());
}

Status HeldReader::open_array(Container& c, std::string_view expected) {
  if (!cur_->as_array()) return invalid_type(expected);
  c.node = cur_;
  c.next = 0;
  return {};
}

Status HeldReader::open_object(Container& c, std::string_view expected) {
  const auto* obj = cur_->as_object();
  if (!obj) return invalid_type(expected);
  c.node = cur_;
  c.next = 0;
  if (rules_ == HeldRules::Stored) c.order = stored_order(*obj);
  return {};
}

Status HeldReader::next_key(Container& c, bool& has, std::string_view& key) {
  const auto& obj = *c.node->as_object();
  const std::size_t count = rules_ == HeldRules::Stored ? c.order.size() : obj.size();
  if (c.next >= count) {
    has = false;
    return {};
  }
  const auto& m = obj[rules_ == HeldRules::Stored ? c.order[c.next] : c.next];
  ++c.next;
  key = m.key;
  cur_ = &m.value;
  has = true;
  return {};
}

Status HeldReader::next_element(Container& c, bool& has) {
  const auto& arr = *c.node->as_array();
  if (c.next >= arr.size()) {
    has = false;
    return {};
  }
  cur_ = &arr[c.next++];
  has = true;
  return {};
}

Status HeldReader::end_exact(Container& c, std::size_t taken) {
  const std::size_t size = c.node->as_array()->size();
  if (size <= taken) return {};
  if (rules_ != HeldRules::Deferred)
    return fail(invalid_length_text(size, "fewer elements in array"));
  if (taken == 1) return fail(invalid_length_text(size, "1 element in sequence"));
  return fail(invalid_length_text(size, fmt::format("{} elements in sequence", taken)));
}

Status HeldReader::open_variant(Variant& v, std::string_view& name) {
  if (const std::string* s = cur_->as_string()) {
    v.payload = nullptr;
    name = *s;
    return {};
  }
  if (const auto* obj = cur_->as_object()) {
    if (obj->size() != 1) return fail(invalid_value_text("map", "map with a single key"));
    v.payload = &(*obj)[0].value;
    name = (*obj)[0].key;
    return {};
  }
  return invalid_type("string or map");
}

Status HeldReader::variant_unit(Variant& v) {
  if (v.payload == nullptr || v.payload->is_null()) return {};
  if (rules_ == HeldRules::Deferred) {
    const auto* obj = v.payload->as_object();
    if (obj && obj->empty()) return {};
  }
  return fail(invalid_type_text(found_held(*v.payload), "unit"));
}

Status HeldReader::variant_payload(Variant& v) {
  if (v.payload == nullptr) return fail(invalid_type_text("unit variant", "newtype variant"));
  cur_ = v.payload;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Adjacently tagged sum types

namespace {

std::optional<std::size_t> variant_index(const SumNaming& n, std::string_view name) {
  for (std::size_t i = 0; i < n.count; ++i) {
    if (n.names[i] == name) return i;
  }
  return std::nullopt;
}

std::string unit_expectation(const SumNaming& n, std::size_t index) {
  return fmt::format("unit variant {}::{}", n.name, n.names[index]);
}

std::string sum_expectation(const SumNaming& n) {
  return fmt::format("adjacently tagged enum {}", n.name);
}

// The tag: a name, or an object whose single key is the name and holds null.
template <class S>
Status read_tag(S& s, const SumNaming& n, std::size_t& index) {
  typename S::Variant v;
  std::string_view name;
  if (auto st = s.open_variant(v, name); !st) return st;
  const auto found = variant_index(n, name);
  if (!found) return s.fail(unknown_variant_text(name, n.names, n.count));
  index = *found;
  if (auto st = s.variant_unit(v); !st) return st;
  return s.close_variant(v);
}

// The data of the variant at `index`, where the source stands; a variant without data takes
// only null.
template <class S>
Status read_data(S& s, const SumNaming& n, SumTarget& target, std::size_t index) {
  if (!target.is_unit(index)) return target.read(s, index);
  if (!s.at_null()) return s.invalid_type(unit_expectation(n, index));
  if (auto st = s.read_null(); !st) return st;
  target.set_unit(index);
  return {};
}

// Where the members of the object form have got to.
enum class Met : std::uint8_t { Nothing, Type, HeldData, Both };

// The object form has ended: a variant without data needs none, any other its "data".
template <class S>
Status end_object(S& s, Met met, SumTarget& target, std::size_t index) {
  switch (met) {
    case Met::Nothing:
    case Met::HeldData:
      return s.fail(missing_field_text("type"));
    case Met::Type:
      if (!target.is_unit(index)) return s.fail(missing_field_text("data"));
      target.set_unit(index);
      return {};
    case Met::Both:
      return {};
  }
  return {};
}

}  // namespace

Status read_adjacent(TextReader& s, const SumNaming& n, SumTarget& target) {
  const int b = s.peek();
  if (b == '[') {
    if (auto st = s.enter(); !st) return st;
    s.bump();
    TextReader::Container c;
    bool has = false;
    if (auto st = s.next_element(c, has); !st) return st;
    if (!has) return s.fail(invalid_length_text(0, sum_expectation(n)));
    std::string_view name;
    if (auto st = s.read_string_view(name, "variant identifier"); !st) return st;
    const auto index = variant_index(n, name);
    if (!index) return s.fail(unknown_variant_text(name, n.names, n.count));
    if (auto st = s.next_element(c, has); !st) return st;
    if (!has) return s.fail(invalid_length_text(1, sum_expectation(n)));
    if (auto st = read_data(s, n, target, *index); !st) return st;
    return s.end_exact(c, 2);
  }
  if (b != '{') return s.invalid_type(sum_expectation(n));
  if (auto st = s.enter(); !st) return st;
  s.bump();
  TextReader::Container c;
  Met met = Met::Nothing;
  std::size_t index = 0;
  HeldValue held;
  for (;;) {
    bool has = false;
    std::string_view key;
    if (auto st = s.next_key(c, has, key); !st) return st;
    if (!has) break;
    if (key == "type") {
      if (met == Met::Type || met == Met::Both) return s.fail(duplicate_field_text("type"));
      if (auto st = s.colon(); !st) return st;
      if (auto st = read_tag(s, n, index); !st) return st;
      if (met == Met::Nothing) {
        met = Met::Type;
        continue;
      }
      met = Met::Both;
      HeldReader data(held, HeldRules::Deferred);
      if (auto st = read_data(data, n, target, index); !st) {
        // Placed after the tag, or after the closing brace when nothing but it follows.
        if (s.peek() == '}') {
          s.bump();
          s.leave();
        }
        return std::unexpected(s.place(std::move(st).error()));
      }
    } else if (key == "data") {
      if (met == Met::HeldData || met == Met::Both) return s.fail(duplicate_field_text("data"));
      if (auto st = s.colon(); !st) return st;
      if (met == Met::Nothing) {
        if (auto st = s.read_held(held); !st) return st;
        met = Met::HeldData;
      } else {
        if (auto st = read_data(s, n, target, index); !st) return st;
        met = Met::Both;
      }
    } else {
      if (auto st = s.skip_member(c); !st) return st;
    }
  }
  return end_object(s, met, target, index);
}

Status read_adjacent(HeldReader& s, const SumNaming& n, SumTarget& target) {
  const HeldValue& value = s.current();
  if (value.as_array()) {
    HeldReader::Container c;
    if (auto st = s.open_array(c, "a sequence"); !st) return st;
    bool has = false;
    if (auto st = s.next_element(c, has); !st) return st;
    if (!has) return s.fail(invalid_length_text(0, sum_expectation(n)));
    std::size_t index = 0;
    if (const std::uint64_t* i = s.current().as_u64()) {
      if (*i >= n.count) {
        return s.fail(invalid_value_text(found_unsigned(*i),
                                         fmt::format("variant index 0 <= i < {}", n.count)));
      }
      index = static_cast<std::size_t>(*i);
    } else {
      std::string_view name;
      if (auto st = s.read_string_view(name, "variant identifier"); !st) return st;
      const auto found = variant_index(n, name);
      if (!found) return s.fail(unknown_variant_text(name, n.names, n.count));
      index = *found;
    }
    if (auto st = s.next_element(c, has); !st) return st;
    if (!has) return s.fail(invalid_length_text(1, sum_expectation(n)));
    if (auto st = read_data(s, n, target, index); !st) return st;
    return s.end_exact(c, 2);
  }
  if (!value.as_object()) return s.invalid_type(sum_expectation(n));
  HeldReader::Container c;
  if (auto st = s.open_object(c, "a map"); !st) return st;
  Met met = Met::Nothing;
  std::size_t index = 0;
  const HeldValue* held = nullptr;
  for (;;) {
    bool has = false;
    std::string_view key;
    if (auto st = s.next_key(c, has, key); !st) return st;
    if (!has) break;
    if (key == "type") {
      if (met == Met::Type || met == Met::Both) return s.fail(duplicate_field_text("type"));
      if (auto st = read_tag(s, n, index); !st) return st;
      if (met == Met::Nothing) {
        met = Met::Type;
        continue;
      }
      met = Met::Both;
      HeldReader data(*held, s.rules());
      if (auto st = read_data(data, n, target, index); !st) return st;
    } else if (key == "data") {
      if (met == Met::HeldData || met == Met::Both) return s.fail(duplicate_field_text("data"));
      if (met == Met::Nothing) {
        held = &s.current();
        met = Met::HeldData;
      } else {
        if (auto st = read_data(s, n, target, index); !st) return st;
        met = Met::Both;
      }
    }
  }
  return end_object(s, met, target, index);
}

}  // namespace quillmere::base::json
