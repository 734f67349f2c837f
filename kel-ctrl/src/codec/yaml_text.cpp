// YAML into the codec's tree. Events (not yaml-cpp's node tree) are used for text, so repeated
// keys survive to be refused and an empty value stays apart from a written-out null.
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include <cctype>
#include <optional>

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "codec/node.hpp"

namespace kel_ctrl::codec {
namespace {

// Nodes an alias may copy in total: aliases of aliases must not blow up memory.
constexpr std::size_t kAliasBudget = 100000;

Position at(const YAML::Mark& m) {
  if (m.is_null()) return {};
  return {static_cast<std::size_t>(m.line) + 1, static_cast<std::size_t>(m.column) + 1};
}

// Takes an optional sign, then decimal, 0x or 0o digits: -0x10 gives -16, while 010 is decimal 10.
// It writes to n only on success, so scalar() can still try parse_float on the same node after a
// refusal.
bool parse_integer(std::string_view s, Node& n) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // Leftover characters refuse the text, as in 12ab or a bare 0x. Parsing into an unsigned type
  // takes no minus either, so a second sign as in --5 fails here too.
  if (p != s.data() + s.size()) return false;
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  // Integers that don't fit, such as 18446744073709551616 or -9223372036854775809, are refused
  // here and then read as Float by parse_float.
  if (ec != std::errc{} || (neg && mag > kMinMagnitude)) return false;
  n.kind = Node::Kind::Integer;
  // Minus zero counts as non-negative and is stored as unsigned 0.
  n.negative = neg && mag != 0;
  if (n.negative) {
    // A magnitude of 2^63 has no positive int64 counterpart, so negating it after the cast would
    // overflow; the minimum is assigned directly.
    n.integer = mag == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  } else {
    n.unsigned_integer = mag;
  }
  return true;
}

bool parse_float(std::string_view s, Node& n) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    n.kind = Node::Kind::Float;
    n.floating = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  // This compares s with its sign still attached, so .nan is a number but -.nan stays a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    n.kind = Node::Kind::Float;
    n.floating = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // digits, optional fraction, optional exponent; at least one digit before the exponent
  std::size_t k = 0, digits = 0;
  while (k < body.size() && std::isdigit(static_cast<unsigned char>(body[k]))) ++k, ++digits;
  if (k < body.size() && body[k] == '.') {
    ++k;
    while (k < body.size() && std::isdigit(static_cast<unsigned char>(body[k]))) ++k, ++digits;
  }
  // Without this, a lone dot or a word such as e5 would pass as a number; .5 and 5. both have a
  // digit and go on.
  if (digits == 0) return false;
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
    std::size_t exp_start = k;
    while (k < body.size() && std::isdigit(static_cast<unsigned char>(body[k]))) ++k;
    // An exponent needs digits, so 1e and 1e+ remain strings.
    if (k == exp_start) return false;
  }
  if (k != body.size()) return false;
  // from_chars refuses a leading plus, so it gets the unsigned body and the sign is put back at
  // the end.
  std::string text(body);
  if (text[0] == '.') text.insert(0, "0");
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // from_chars stores nothing when the value is out of range. Instead of failing, 1e400 ends as
  // infinity and 1e-400 as 0.
  if (ec == std::errc::result_out_of_range) {
    d = text.find("e-") != std::string::npos || text.find("E-") != std::string::npos
            ? 0.0
            : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc{}) {
    return false;
  }
  n.kind = Node::Kind::Float;
  n.floating = neg ? -d : d;
  return true;
}

// Plain scalars take the type their text reads as; quoted ones are always strings.
Node scalar(const std::string& tag, const std::string& value, Position pos) {
  Node n;
  n.source = Source::Yaml;
  n.position = pos;
  // The source text is kept even when the value gets another type, because Builder::add takes
  // mapping keys from it: a key written 010 stays 010.
  n.text = value;
  // yaml-cpp gives quoted scalars the tag "!", so a quoted 5 or null stays a string, as does
  // anything tagged !!str.
  bool quoted = tag == "!" || tag == "tag:yaml.org,2002:str";
  n.style = quoted ? ScalarStyle::Quoted : ScalarStyle::Plain;
  n.kind = Node::Kind::String;
  if (quoted) return n;
  if (value.empty()) {
    n.kind = Node::Kind::Null;
    // The Empty style lets read_record accept this null as a mapping without keys, which it
    // refuses for a written-out null.
    n.style = ScalarStyle::Empty;
  } else if (value == "~" || value == "null" || value == "Null" || value == "NULL") {
    n.kind = Node::Kind::Null;
  } else if (value == "true" || value == "True" || value == "TRUE") {
    n.kind = Node::Kind::Bool;
    n.boolean = true;
  } else if (value == "false" || value == "False" || value == "FALSE") {
    n.kind = Node::Kind::Bool;
  } else if (!parse_integer(value, n)) {
    // The result can be ignored: when this fails too, the node keeps the String kind set above.
    parse_float(value, n);
  }
  return n;
}

Node empty_node(Position pos) {
  Node n;
  n.source = Source::Yaml;
  n.kind = Node::Kind::Null;
  n.style = ScalarStyle::Empty;
  n.position = pos;
  return n;
}

Node container(Node::Kind kind, Position pos) {
  Node n;
  n.kind = kind;
  n.source = Source::Yaml;
  n.position = pos;
  return n;
}

// Counts the node itself and all values below it, but not mapping keys: {a: 1, b: [2, 3]} gives 1
// + 1 + 3 = 5.
std::size_t count_nodes(const Node& n) {
  std::size_t c = 1;
  for (const auto& i : n.items) c += count_nodes(i);
  for (const auto& m : n.members) c += count_nodes(m.value);
  return c;
}

// A container still being filled. In a mapping, has_key says that pending holds a key waiting for
// its value.
struct Frame {
  Node node;
  YAML::anchor_t anchor = YAML::NullAnchor;
  bool has_key = false;
  Member pending;
};

// yaml-cpp reports a written-out null (`~`, `null`) and an empty value alike; the source text
// at the event's mark tells them apart. A null word followed by `:` is the next key instead.
bool written_null_at(std::string_view text, const YAML::Mark& mark) {
  if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= text.size()) return false;
  std::string_view rest = text.substr(static_cast<std::size_t>(mark.pos));
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (!rest.starts_with(word)) continue;
    std::string_view after = rest.substr(word.size());
    std::size_t k = after.find_first_not_of(" \t");
    if (k == std::string_view::npos) return true;
    char c = after[k];
    if (c == ':') return false;
    // A character right after the word must end the scalar, so nullable is no null, while "null #
    // note" is one because a blank comes first.
    if (k == 0 && c != '\n' && c != '\r' && c != ',' && c != ']' && c != '}' && c != '#') return false;
    return true;
  }
  return false;
}

// Folds parser events into one Node tree. Opening a container pushes a Frame; closing it pops the
// Frame and passes the finished node to add(), as scalars, nulls and copied aliases are, and add()
// puts it into the frame on top or makes it the root.
class Builder : public YAML::EventHandler {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  std::optional<Node> root;
  std::optional<DecodeError> error;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node n = empty_node(at(mark));
    if (written_null_at(text_, mark)) {
      n.style = ScalarStyle::Plain;
      // Apart from the tilde, the accepted spellings are all four bytes long, so four bytes copy
      // the word as written.
      n.text = std::string(text_.substr(static_cast<std::size_t>(mark.pos), 1) == "~" ? "~" : text_.substr(static_cast<std::size_t>(mark.pos), 4));
    }
    add(std::move(n), anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // add() registers an anchor only once its node is complete, so an alias inside its own
    // anchored container is refused here.
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      fail("unknown anchor", at(mark));
      return;
    }
    // The size is charged before copying. Aliases already expanded inside the anchored node count
    // in full, so nested repetition uses up the budget quickly.
    std::size_t c = count_nodes(it->second);
    if (c > budget_) {
      fail("repetition limit exceeded", at(mark));
      return;
    }
    budget_ -= c;
    // The copy keeps the positions of the anchored original, so later errors in it point there and
    // not at the alias.
    add(it->second, YAML::NullAnchor);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    add(scalar(tag, value, at(mark)), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Node::Kind::Array, at(mark), anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Node::Kind::Object, at(mark), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  std::string_view text_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Node> anchors_;
  std::size_t budget_ = kAliasBudget;

  void fail(std::string message, Position pos) {
    // The first failure wins. Parsing goes on after it, but add() then drops what it is given.
    if (!error) error = DecodeError{DecodeError::Kind::Syntax, {}, std::move(message), pos};
  }

  void open(Node::Kind kind, Position pos, YAML::anchor_t anchor) {
    if (stack_.size() >= kMaxDepth) {
      fail("recursion limit exceeded", pos);
    }
    Frame f;
    f.node = container(kind, pos);
    f.anchor = anchor;
    // The frame is pushed even after the depth failure, so that the matching close() pops this one
    // and not its parent.
    stack_.push_back(std::move(f));
  }

  void close() {
    if (stack_.empty()) return;
    Frame f = std::move(stack_.back());
    // The frame must be off the stack before add() runs, or the container would be added to itself
    // instead of its parent.
    stack_.pop_back();
    add(std::move(f.node), f.anchor);
  }

  void add(Node n, YAML::anchor_t anchor) {
    if (error) return;
    // The anchor's copy has to be stored before n is moved away below.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = n;
    if (stack_.empty()) {
      if (!root) root = std::move(n);
      return;
    }
    Frame& top = stack_.back();
    if (top.node.kind == Node::Kind::Array) {
      top.node.items.push_back(std::move(n));
    } else if (!top.has_key) {
      // Nodes reach a mapping alternately as key and value. A key that isn't scalar keeps its
      // member but has no text, and read_record skips such members.
      top.has_key = true;
      top.pending = Member{};
      top.pending.key_is_scalar = n.is_scalar();
      top.pending.key = n.is_scalar() ? n.text : std::string{};
      top.pending.key_position = n.position;
    } else {
      top.has_key = false;
      top.pending.value = std::move(n);
      top.node.members.push_back(std::move(top.pending));
    }
  }
};

// Converts an already loaded yaml-cpp tree by recursion, with the root at depth 0. The first error
// met in a child is returned as it is and ends the whole conversion.
Decoded<Node> convert(const YAML::Node& y, std::size_t depth) {
  if (depth > kMaxDepth) {
    return std::unexpected(DecodeError{DecodeError::Kind::Data, {}, "recursion limit exceeded", at(y.Mark())});
  }
  Position pos = at(y.Mark());
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    // The tree doesn't tell how a null was spelled, so a written ~ also gets the Empty style here,
    // unlike in parse_yaml_text.
    case YAML::NodeType::Null: return empty_node(pos);
    case YAML::NodeType::Scalar: return scalar(y.Tag(), y.Scalar(), pos);
    case YAML::NodeType::Sequence: {
      Node n = container(Node::Kind::Array, pos);
      for (const auto& item : y) {
        auto c = convert(item, depth + 1);
        if (!c) return c;
        n.items.push_back(std::move(*c));
      }
      return n;
    }
    case YAML::NodeType::Map: {
      Node n = container(Node::Kind::Object, pos);
      for (const auto& kv : y) {
        Member m;
        m.key_is_scalar = kv.first.IsScalar();
        if (m.key_is_scalar) m.key = kv.first.Scalar();
        m.key_position = at(kv.first.Mark());
        auto c = convert(kv.second, depth + 1);
        if (!c) return c;
        m.value = std::move(*c);
        n.members.push_back(std::move(m));
      }
      return n;
    }
  }
  return empty_node(pos);
}

}  // namespace

Decoded<Node> parse_yaml_text(std::string_view text) {
  // Marks count from after a byte-order mark; drop it so they index `text`.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    // The builder views the same text that the parser reads, as written_null_at uses the parser's
    // marks as offsets into it.
    Builder b(text);
    // One call handles one document, so later documents in the stream are not read.
    parser.HandleNextDocument(b);
    if (b.error) return std::unexpected(*b.error);
    // Blank input is no error: it gives an empty null, which read_record takes as a mapping
    // without keys.
    if (!b.root) return empty_node({1, 1});
    return std::move(*b.root);
  } catch (const YAML::Exception& e) {
    // This handler must precede the std::exception one, a base class, to keep the mark as a
    // position.
    return std::unexpected(DecodeError{DecodeError::Kind::Syntax, {}, e.msg, at(e.mark)});
  } catch (const std::exception& e) {
    return std::unexpected(DecodeError{DecodeError::Kind::Syntax, {}, e.what(), std::nullopt});
  }
}

Decoded<Node> from_yaml_node(const YAML::Node& node) {
  try {
    return convert(node, 0);
  } catch (const std::exception& e) {
    return std::unexpected(DecodeError{DecodeError::Kind::Data, {}, e.what(), std::nullopt});
  }
}

}  // namespace kel_ctrl::codec
