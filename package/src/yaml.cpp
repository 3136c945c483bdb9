#include "yaml.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <map>
#include <optional>
#include <streambuf>
#include <string>
#include <unordered_set>
#include <vector>

namespace quillmere::package {

namespace {

using base::json::HeldMember;
using base::json::HeldValue;

// A read-only stream buffer over the text, so the parser reads it in place.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    char* p = const_cast<char*>(text.data());
    setg(p, p, p + text.size());
  }
};

// A failure found while building the tree; carries its place.
struct Refusal {
  std::string message;
  YAML::Mark mark;
};

std::optional<HeldValue> integer_value(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  bool negative = false;
  if (base == 10 && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    const bool ok = base == 16  ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : base == 8 ? (c >= '0' && c <= '7')
                                : (c >= '0' && c <= '9');
    if (!ok) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec == std::errc{} && end == s.data() + s.size()) {
    if (!negative || magnitude == 0) return HeldValue(magnitude);
    if (magnitude <= std::uint64_t{1} << 63)
      return HeldValue(static_cast<std::int64_t>(0 - magnitude));
  }
  if (base != 10) return std::nullopt;
  // A decimal integer beyond 64 bits is a float.
  double d = 0;
  std::from_chars(s.data(), s.data() + s.size(), d);
  return HeldValue(negative ? -d : d);
}

std::optional<HeldValue> float_value(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return HeldValue(negative ? -std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return HeldValue(std::numeric_limits<double>::quiet_NaN());
  // [0-9]+(\.[0-9]*)?|\.[0-9]+, then an optional exponent
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    const std::size_t exp_start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves d alone: beyond the largest float is infinite, below the smallest 0.
    const auto e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && body.find('-', e) != std::string_view::npos;
    d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return HeldValue(negative ? -d : d);
}

// A plain scalar typed by the core schema.
HeldValue plain_value(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return HeldValue();
  if (s == "true" || s == "True" || s == "TRUE") return HeldValue(true);
  if (s == "false" || s == "False" || s == "FALSE") return HeldValue(false);
  if (auto v = integer_value(s)) return std::move(*v);
  if (auto v = float_value(s)) return std::move(*v);
  return HeldValue(s);
}

// The core schema's explicit tags (written !!str and so on).
const std::string tag_str = "tag:yaml.org,2002:str";
const std::string tag_null = "tag:yaml.org,2002:null";
const std::string tag_bool = "tag:yaml.org,2002:bool";
const std::string tag_int = "tag:yaml.org,2002:int";
const std::string tag_float = "tag:yaml.org,2002:float";
const std::string tag_seq = "tag:yaml.org,2002:seq";
const std::string tag_map = "tag:yaml.org,2002:map";

class TreeBuilder final : public YAML::EventHandler {
 public:
  // Set once the first document is complete: any event of a further document is refused.
  bool document_done = false;
  HeldValue result;

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (document_done) throw Refusal{"more than one YAML document", mark};
  }
  void OnDocumentEnd() override { document_done = true; }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(mark, anchor, HeldValue(), std::nullopt);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw Refusal{"an alias of a node that is not complete", mark};
    const Anchored& a = it->second;
    charge(mark, a.values, a.text_bytes);
    place(mark, HeldValue(a.value), a.key_text);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    HeldValue v;
    if (tag == "?") {
      v = plain_value(value);
    } else if (tag == "!" || tag == tag_str) {
      v = HeldValue(value);
    } else if (tag == tag_null) {
      v = HeldValue();
    } else if (tag == tag_bool || tag == tag_int || tag == tag_float) {
      v = plain_value(value);
      const bool integer =
          v.kind() == base::json::HeldKind::U64 || v.kind() == base::json::HeldKind::I64;
      const bool fits = tag == tag_bool  ? v.kind() == base::json::HeldKind::Bool
                        : tag == tag_int ? integer
                                         : integer || v.kind() == base::json::HeldKind::F64;
      if (!fits) throw Refusal{fmt::format("\"{}\" does not fit the tag {}", value, tag), mark};
      if (tag == tag_float) {
        if (const auto* u = v.as_u64()) v = HeldValue(static_cast<double>(*u));
        if (const auto* i = v.as_i64()) v = HeldValue(static_cast<double>(*i));
      }
    } else {
      throw Refusal{fmt::format("the tag {} is not supported", tag), mark};
    }
    add(mark, anchor, std::move(v), value);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, tag, anchor, HeldValue(HeldValue::Array{}), tag_seq);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, tag, anchor, HeldValue(HeldValue::Object{}), tag_map);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    HeldValue value;
    YAML::anchor_t anchor = 0;
    std::size_t values_at_start = 0;
    std::size_t text_at_start = 0;
    std::optional<std::string> key;  // a mapping's key waiting for its value
    YAML::Mark mark;
    // A mapping's keys so far, so that each new key is checked in constant time: a declaration
    // may hold tens of thousands of keys in one mapping.
    std::unordered_set<std::string> keys;
  };
  struct Anchored {
    HeldValue value;
    std::size_t values = 0;
    std::size_t text_bytes = 0;
    std::optional<std::string> key_text;  // a scalar's text as written, for use as a key
  };

  // The copy kept for later aliases counts against the bounds like the aliases themselves.
  void remember(const YAML::Mark& mark, YAML::anchor_t anchor, const HeldValue& v,
                std::size_t values, std::size_t text_bytes, std::optional<std::string> key_text) {
    charge(mark, values, text_bytes);
    anchors_[anchor] = Anchored{v, values, text_bytes, std::move(key_text)};
  }

  void charge(const YAML::Mark& mark, std::size_t values, std::size_t text_bytes) {
    if (values > max_yaml_values - values_ || text_bytes > max_yaml_text_bytes - text_bytes_) {
      throw Refusal{fmt::format("the document expands to more than {} values or {} bytes of text",
                                max_yaml_values, max_yaml_text_bytes),
                    mark};
    }
    values_ += values;
    text_bytes_ += text_bytes;
  }

  void open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, HeldValue empty,
            const std::string& core) {
    if (tag != "?" && tag != "!" && tag != core)
      throw Refusal{fmt::format("the tag {} is not supported", tag), mark};
    if (!stack_.empty() && stack_.back().value.as_object() && !stack_.back().key)
      throw Refusal{"mapping keys must be scalars other than null", mark};
    if (stack_.size() >= max_yaml_depth)
      throw Refusal{fmt::format("nesting deeper than {} levels", max_yaml_depth), mark};
    charge(mark, 1, 0);
    stack_.push_back(
        Open{std::move(empty), anchor, values_ - 1, text_bytes_, std::nullopt, mark, {}});
  }

  void close() {
    Open done = std::move(stack_.back());
    stack_.pop_back();
    if (done.anchor != 0)
      remember(done.mark, done.anchor, done.value, values_ - done.values_at_start,
               text_bytes_ - done.text_at_start, std::nullopt);
    place(done.mark, std::move(done.value), std::nullopt);
  }

  // A new scalar or null: counted, remembered under its anchor, then placed.
  void add(const YAML::Mark& mark, YAML::anchor_t anchor, HeldValue v,
           std::optional<std::string> key_text) {
    const std::size_t bytes = v.as_string() ? v.as_string()->size() : 0;
    charge(mark, 1, bytes);
    if (anchor != 0) remember(mark, anchor, v, 1, bytes, key_text);
    place(mark, std::move(v), std::move(key_text));
  }

  void place(const YAML::Mark& mark, HeldValue v, std::optional<std::string> key_text) {
    if (stack_.empty()) {
      result = std::move(v);
      return;
    }
    Open& top = stack_.back();
    if (auto* arr = std::get_if<HeldValue::Array>(&top.value.value)) {
      arr->push_back(std::move(v));
      return;
    }
    auto& obj = std::get<HeldValue::Object>(top.value.value);
    if (!top.key) {
      if (!key_text) throw Refusal{"mapping keys must be scalars other than null", mark};
      if (!top.keys.insert(*key_text).second)
        throw Refusal{fmt::format("the key \"{}\" is repeated", *key_text), mark};
      top.key = std::move(key_text);
      return;
    }
    obj.push_back(HeldMember{std::move(*top.key), std::move(v)});
    top.key.reset();
  }

  std::vector<Open> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::size_t values_ = 0;
  std::size_t text_bytes_ = 0;
};

std::string placed(std::string_view message, const YAML::Mark& mark) {
  if (mark.is_null()) return std::string(message);
  return fmt::format("{} at line {} column {}", message, mark.line + 1, mark.column + 1);
}

}  // namespace

std::expected<HeldValue, std::string> parse_yaml(std::string_view text) {
  ViewBuffer buffer(text);
  std::istream in(&buffer);
  TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    if (parser.HandleNextDocument(builder)) {
      builder.document_done = true;
      if (parser.HandleNextDocument(builder)) {
        return std::unexpected(std::string("more than one YAML document"));
      }
    }
  } catch (const Refusal& r) {
    return std::unexpected(placed(r.message, r.mark));
  } catch (const YAML::Exception& e) {
    return std::unexpected(placed(e.msg, e.mark));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::move(builder.result);
}

std::string number_text(const HeldValue& number) {
  if (const auto* u = number.as_u64()) return fmt::format("{}", *u);
  if (const auto* i = number.as_i64()) return fmt::format("{}", *i);
  const double d = number.as_f64() ? *number.as_f64() : 0.0;
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string out(buf, ec == std::errc{} ? end : buf);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

}  // namespace quillmere::package
