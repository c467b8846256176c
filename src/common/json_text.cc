#include "common/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include <qor/utf8.h>

namespace qor {

namespace {

// Builds the value tree from the parser's events and refuses, by stopping the
// parse, what the parser itself accepts but the file format does not: nesting
// deeper than kMaxJsonDepth and numbers that overflow a double.
class StrictTreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictTreeBuilder(Json& root) : root_(root) {}

  bool null() { return add(nullptr) != nullptr; }
  bool boolean(bool v) { return add(v) != nullptr; }
  bool number_integer(number_integer_t v) { return add(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return add(v) != nullptr; }
  bool number_float(number_float_t v, const string_t& /*text*/) {
    if (!std::isfinite(v)) return refuse("a number too large for a double");
    return add(v) != nullptr;
  }
  bool string(string_t& v) { return add(std::move(v)) != nullptr; }
  bool binary(binary_t& /*v*/) { return false; }  // not produced by JSON text

  bool start_object(std::size_t /*elements*/) { return open(Json::value_t::object); }
  bool key(string_t& name) {
    // A repeated name keeps the first member's position; its value is
    // replaced by the one that follows. The names are found through a hash
    // index beside the ordered members, so that loading stays linear in
    // their number (the ordered object itself only searches linearly).
    Frame& frame = stack_.back();
    auto& members = frame.container->get_ref<Json::object_t&>();
    auto [it, is_new] = frame.index.try_emplace(name, members.size());
    if (is_new) members.emplace_back(std::move(name), nullptr);
    member_ = &(members.begin() + static_cast<std::ptrdiff_t>(it->second))->second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) { return open(Json::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& /*token*/, const nlohmann::detail::exception& error) {
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
    std::string what = error.what();
    if (const std::size_t colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    failure_ = JsonParseFailure{position == 0 ? 0 : position - 1, what};
    return false;
  }

  // Why the parse stopped, once it did.
  const std::optional<JsonParseFailure>& failure() const { return failure_; }

 private:
  // Places a value: as the root, as the next element of the open array, or
  // as the value of the member whose name came last. Pointers on the stack
  // stay valid: only the innermost open container grows.
  template <typename V>
  Json* add(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json* top = stack_.back().container;
    if (top->is_array()) {
      auto& elements = top->get_ref<Json::array_t&>();
      elements.emplace_back(std::forward<V>(v));
      return &elements.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }

  bool refuse(std::string what) {
    failure_ = JsonParseFailure{std::string::npos, std::move(what)};
    return false;
  }

  bool open(Json::value_t type) {
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) {
      return refuse("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    stack_.push_back(Frame{add(type), {}});
    return true;
  }

  // An open array or object; for an object, where each member name sits.
  struct Frame {
    Json* container;
    std::unordered_map<std::string, std::size_t> index;
  };

  Json& root_;
  std::optional<JsonParseFailure> failure_;
  std::vector<Frame> stack_;
  Json* member_ = nullptr;
};

class IndentedWriter {
 public:
  explicit IndentedWriter(std::string& out) : out_(out) {}

  bool value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null: out_ += "null"; return true;
      case Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; return true;
      case Json::value_t::number_integer: integer(v.get<std::int64_t>()); return true;
      case Json::value_t::number_unsigned: integer(v.get<std::uint64_t>()); return true;
      case Json::value_t::number_float: {
        double d = v.get<double>();
        if (!std::isfinite(d)) return false;
        out_ += format_json_double(d);
        return true;
      }
      case Json::value_t::string: return string(v.get_ref<const std::string&>());
      case Json::value_t::object: return object(v, depth);
      case Json::value_t::array: return array(v, depth);
      default: return false;  // binary and discarded values have no JSON text
    }
  }

 private:
  template <typename I>
  void integer(I n) {
    char buffer[24];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, n);
    out_.append(buffer, r.ptr);
  }

  void indent(int depth) { out_.append(static_cast<std::size_t>(depth) * 2, ' '); }

  bool object(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return true;
    }
    out_ += "{\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out_ += ",\n";
      first = false;
      indent(depth + 1);
      if (!string(it.key())) return false;
      out_ += ": ";
      if (!value(it.value(), depth + 1)) return false;
    }
    out_ += '\n';
    indent(depth);
    out_ += '}';
    return true;
  }

  bool array(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "[]";
      return true;
    }
    out_ += "[\n";
    bool first = true;
    for (const Json& element : v) {
      if (!first) out_ += ",\n";
      first = false;
      indent(depth + 1);
      if (!value(element, depth + 1)) return false;
    }
    out_ += '\n';
    indent(depth);
    out_ += ']';
    return true;
  }

  // Quotes `s` with only the necessary escapes, checking its UTF-8 on the way.
  bool string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      out_.append(s.data() + run, i - run);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default:
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
      }
      run = ++i;
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
    return true;
  }

  std::string& out_;
};

}  // namespace

Result<Json, JsonParseFailure> parse_strict_json_explained(std::string_view text) {
  // The parser skips a leading byte-order mark, which the format forbids, and
  // takes a NUL byte for the end of the input, which would hide what follows
  // it. A NUL byte is never valid in JSON text (inside a string it must be
  // escaped), so either refuses the text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return JsonParseFailure{0, "a byte-order mark"};
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) return JsonParseFailure{nul, "a NUL byte"};
  Json root;
  StrictTreeBuilder builder(root);
  // The parser checks the UTF-8 of strings; outside strings any byte other
  // than JSON's own is a syntax error, so the whole text is checked.
  if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                       /*strict=*/true, /*ignore_comments=*/false)) {
    // Text that is not UTF-8 is named as such, wherever the parser stopped.
    if (!utf8_valid(text)) {
      std::size_t at = 0;
      while (utf8_sequence_length(text, at) != 0) at += utf8_sequence_length(text, at);
      return JsonParseFailure{at, "not UTF-8", /*not_utf8=*/true};
    }
    return builder.failure().value_or(JsonParseFailure{std::string::npos, "malformed"});
  }
  return root;
}

std::optional<Json> parse_strict_json(std::string_view text) {
  auto parsed = parse_strict_json_explained(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<std::string> write_indented_json(const Json& value) {
  std::string out;
  IndentedWriter writer(out);
  if (!writer.value(value, 0)) return std::nullopt;
  return out;
}

std::string format_json_double(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest digits that read back as `value`, in the form
  // [-]d[.ddd]e(+|-)XX, taken apart and laid out again.
  char buffer[40];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(r.ptr - buffer));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += std::to_string(exponent);
  return out;
}

}  // namespace qor
