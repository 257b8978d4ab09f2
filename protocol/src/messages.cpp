// JSON text of the signaling messages, both directions, and their debug text.
#include <cstdio>

#include "common/json_string.h"
#include "json_cursor.h"
#include "quorbel_protocol.h"

namespace quorbel::proto {
namespace {

// The single field a variant carries, if any; None marks a unit variant with no field.
enum class FieldType { None, Text, Bool, Address };

// One row per variant, in declaration order: the order of the std::variant
// alternatives and of the names listed for an unknown variant.
struct VariantSpec {
  std::string_view name;
  std::string_view field = {};
  FieldType type = FieldType::None;
};

// A row's position equals its std::variant alternative index, so msg.index() selects the row when
// encoding and find_variant's result selects the alternative when decoding. The static_assert
// checks the count but not the order.
constexpr VariantSpec kClientVariants[] = {
    {"CreateRoom"},
    {"JoinRoom", "code", FieldType::Text},
    {"HolePunchResult", "success", FieldType::Bool},
};
static_assert(std::size(kClientVariants) == std::variant_size_v<ClientMsg>);

constexpr VariantSpec kServerVariants[] = {
    {"LatestVersion", "version", FieldType::Text},
    {"RoomCreated", "code", FieldType::Text},
    {"PeerJoined"},
    {"StartHolePunch", "peer_public", FieldType::Address},
    {"SymmetricNat"},
    {"UseRelay"},
    {"Error", "message", FieldType::Text},
};
static_assert(std::size(kServerVariants) == std::variant_size_v<ServerMsg>);

using FieldValue = std::variant<std::monostate, std::string, bool, SocketAddr>;

// Merges the lambdas into one visitor, so std::visit can pick the matching one for each
// alternative.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Extracts each variant's field into FieldValue, with monostate for unit variants, so that
// encode_tagged and debug_tagged can be table-driven.
FieldValue field_of(const ClientMsg& msg) {
  return std::visit(Overloaded{
                        [](const CreateRoom&) { return FieldValue{}; },
                        [](const JoinRoom& m) { return FieldValue{m.code}; },
                        [](const HolePunchResult& m) { return FieldValue{m.success}; },
                    },
                    msg);
}

FieldValue field_of(const ServerMsg& msg) {
  return std::visit(Overloaded{
                        [](const LatestVersion& m) { return FieldValue{m.version}; },
                        [](const RoomCreated& m) { return FieldValue{m.code}; },
                        [](const PeerJoined&) { return FieldValue{}; },
                        [](const StartHolePunch& m) { return FieldValue{m.peer_public}; },
                        [](const SymmetricNat&) { return FieldValue{}; },
                        [](const UseRelay&) { return FieldValue{}; },
                        [](const Error& m) { return FieldValue{m.message}; },
                    },
                    msg);
}

// The inverse of field_of, keyed by table index. read_fields returns the FieldValue alternative
// that matches spec.type, so each std::get here finds the type it expects. The default case is
// index 2.
ClientMsg build_client(std::size_t index, FieldValue&& value) {
  switch (index) {
    case 0: return CreateRoom{};
    case 1: return JoinRoom{std::get<std::string>(std::move(value))};
    default: return HolePunchResult{std::get<bool>(value)};
  }
}

// Each case number must match the row order in kServerVariants; index 6 falls to the default case.
ServerMsg build_server(std::size_t index, FieldValue&& value) {
  switch (index) {
    case 0: return LatestVersion{std::get<std::string>(std::move(value))};
    case 1: return RoomCreated{std::get<std::string>(std::move(value))};
    case 2: return PeerJoined{};
    case 3: return StartHolePunch{std::get<SocketAddr>(value)};
    case 4: return SymmetricNat{};
    case 5: return UseRelay{};
    default: return Error{std::get<std::string>(std::move(value))};
  }
}

// ---- Writing ----

std::string encode_tagged(const VariantSpec& spec, const FieldValue& value) {
  // Unit variants encode as a bare string, such as "PeerJoined". Other variants encode as
  // one-member objects, such as {"JoinRoom":{"code":"ABC"}}, with addresses written in the
  // to_string text form.
  std::string out;
  if (spec.type == FieldType::None) {
    append_json_string(out, spec.name);
    return out;
  }
  out += '{';
  append_json_string(out, spec.name);
  out += ":{";
  append_json_string(out, spec.field);
  out += ':';
  std::visit(Overloaded{
                 [](std::monostate) {},
                 [&out](const std::string& text) { append_json_string(out, text); },
                 [&out](bool flag) { out += flag ? "true" : "false"; },
                 [&out](const SocketAddr& addr) { append_json_string(out, addr.to_string()); },
             },
             value);
  out += "}}";
  return out;
}

// Quoted with the escapes a reader of logs expects: \" \\ \n \r \t \0 \u{..}.
void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[10];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
          out += escaped;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Produces text such as JoinRoom { code: "ABC" } or a bare name like UseRelay. Addresses are not
// quoted.
std::string debug_tagged(const VariantSpec& spec, const FieldValue& value) {
  std::string out(spec.name);
  if (spec.type == FieldType::None) return out;
  out += " { ";
  out += spec.field;
  out += ": ";
  std::visit(Overloaded{
                 [](std::monostate) {},
                 [&out](const std::string& text) { append_debug_string(out, text); },
                 [&out](bool flag) { out += flag ? "true" : "false"; },
                 [&out](const SocketAddr& addr) { out += addr.to_string(); },
             },
             value);
  out += " }";
  return out;
}

// ---- Reading ----

struct Tagged {
  std::size_t index = 0;
  FieldValue value;
};

// Lists the table's names in row order for the unknown-variant message, for example `CreateRoom`,
// `JoinRoom`, `HolePunchResult`.
std::string expected_names(std::span<const VariantSpec> table) {
  std::string out;
  for (const auto& spec : table) {
    if (!out.empty()) out += ", ";
    out += '`';
    out += spec.name;
    out += '`';
  }
  return out;
}

// A linear, exact, case-sensitive match. On failure, the position is just after the name's closing
// quote.
Result<std::size_t> find_variant(JsonCursor& cursor, std::span<const VariantSpec> table,
                                 const std::string& name) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].name == name) return i;
  return cursor.error("unknown variant `" + name + "`, expected one of " + expected_names(table));
}

// Bool accepts only true or false. Text and Address accept only a string, and an Address string
// must also pass SocketAddr::parse. Any other value is consumed by describe_value to build an
// error such as "invalid type: integer `5`, expected a string".
Result<FieldValue> read_field_value(JsonCursor& cursor, FieldType type) {
  cursor.skip_whitespace();
  const auto c = cursor.peek();
  if (!c) return cursor.eof_error("a value");
  if (type == FieldType::Bool && (*c == 't' || *c == 'f')) {
    auto flag = cursor.read_bool();
    if (!flag) return flag.error();
    return FieldValue{*flag};
  }
  if (type != FieldType::Bool && *c == '"') {
    auto text = cursor.read_string();
    if (!text) return text.error();
    if (type == FieldType::Text) return FieldValue{std::move(*text)};
    auto addr = SocketAddr::parse(*text);
    if (!addr) return cursor.error("invalid socket address syntax");
    return FieldValue{*addr};
  }
  auto found = cursor.describe_value();
  if (!found) return found.error();
  const std::string_view wanted = type == FieldType::Bool ? "a boolean"
                                  : type == FieldType::Text ? "a string"
                                                            : "socket address";
  return cursor.error("invalid type: " + *found + ", expected " + std::string(wanted));
}

// The field object of a variant with one field: other members skipped, the
// field required exactly once.
Result<FieldValue> read_fields(JsonCursor& cursor, std::string_view family, const VariantSpec& spec) {
  cursor.skip_whitespace();
  if (cursor.peek() != '{') {
    auto found = cursor.describe_value();
    if (!found) return found.error();
    return cursor.error("invalid type: " + *found + ", expected struct variant " + std::string(family) +
                        "::" + std::string(spec.name));
  }
  cursor.advance();
  std::optional<FieldValue> field;
  cursor.skip_whitespace();
  if (cursor.peek() == '}') {
    cursor.advance();
  } else {
    for (;;) {
      cursor.skip_whitespace();
      if (cursor.at_end()) return cursor.eof_error("an object");
      if (cursor.peek() != '"') {
        cursor.advance();
        return cursor.error("key must be a string");
      }
      auto key = cursor.read_string();
      if (!key) return key.error();
      const bool is_field = *key == spec.field;
      // The duplicate is reported right after its key, before its colon or value are read.
      if (is_field && field) return cursor.error("duplicate field `" + *key + "`");
      if (auto colon = cursor.expect(':', ":"); !colon) return colon.error();
      if (is_field) {
        auto value = read_field_value(cursor, spec.type);
        if (!value) return value.error();
        field = std::move(*value);
      } else if (auto skipped = cursor.skip_value(); !skipped) {
        return skipped.error();
      }
      cursor.skip_whitespace();
      const auto next = cursor.peek();
      if (!next) return cursor.eof_error("an object");
      cursor.advance();
      if (*next == '}') break;
      if (*next != ',') return cursor.error("expected `,` or `}`");
      cursor.skip_whitespace();
      if (cursor.peek() == '}') {
        cursor.advance();
        return cursor.error("trailing comma");
      }
    }
  }
  if (!field) return cursor.error("missing field `" + std::string(spec.field) + "`");
  return std::move(*field);
}

// Accepts two shapes: a bare string, valid only for unit variants, or an object whose first key is
// the variant name. In the object form, a unit variant needs null, as in {"PeerJoined":null}. Only
// whitespace may follow the whole message.
Result<Tagged> read_tagged(JsonCursor& cursor, std::span<const VariantSpec> table, std::string_view family) {
  cursor.skip_whitespace();
  const auto c = cursor.peek();
  if (!c) return cursor.eof_error("a value");
  Tagged tagged;
  if (*c == '"') {
    auto name = cursor.read_string();
    if (!name) return name.error();
    auto index = find_variant(cursor, table, *name);
    if (!index) return index.error();
    if (table[*index].type != FieldType::None)
      return cursor.error("invalid type: unit variant, expected struct variant");
    tagged.index = *index;
  } else if (*c == '{') {
    cursor.advance();
    cursor.skip_whitespace();
    if (cursor.at_end()) return cursor.eof_error("an object");
    // An empty object reports "expected value" at its closing brace.
    if (const char first = *cursor.peek(); first != '"') {
      cursor.advance();
      return cursor.error(first == '}' ? "expected value" : "key must be a string");
    }
    auto name = cursor.read_string();
    if (!name) return name.error();
    auto index = find_variant(cursor, table, *name);
    if (!index) return index.error();
    tagged.index = *index;
    if (auto colon = cursor.expect(':', ":"); !colon) return colon.error();
    const VariantSpec& spec = table[*index];
    if (spec.type == FieldType::None) {
      cursor.skip_whitespace();
      if (cursor.peek() != 'n') {
        auto found = cursor.describe_value();
        if (!found) return found.error();
        return cursor.error("invalid type: " + *found + ", expected unit variant");
      }
      if (auto null = cursor.read_null(); !null) return null.error();
    } else {
      auto value = read_fields(cursor, family, spec);
      if (!value) return value.error();
      tagged.value = std::move(*value);
    }
    // A second member fails here, because the byte found is ',' instead of '}'.
    if (auto close = cursor.expect('}', "}"); !close) return close.error();
  } else {
    auto found = cursor.describe_value();
    if (!found) return found.error();
    return cursor.error("invalid type: " + *found + ", expected enum " + std::string(family));
  }
  cursor.skip_whitespace();
  // Anything after the message, including a second JSON value, is refused.
  if (!cursor.at_end()) {
    cursor.advance();
    return cursor.error("trailing characters");
  }
  return tagged;
}

}  // namespace

// Indexes the table by alternative, which relies on the row order matching the variant's
// alternatives.
std::string_view variant_name(const ClientMsg& msg) { return kClientVariants[msg.index()].name; }
std::string_view variant_name(const ServerMsg& msg) { return kServerVariants[msg.index()].name; }

std::string encode(const ClientMsg& msg) { return encode_tagged(kClientVariants[msg.index()], field_of(msg)); }
std::string encode(const ServerMsg& msg) { return encode_tagged(kServerVariants[msg.index()], field_of(msg)); }

std::string debug_text(const ClientMsg& msg) { return debug_tagged(kClientVariants[msg.index()], field_of(msg)); }
std::string debug_text(const ServerMsg& msg) { return debug_tagged(kServerVariants[msg.index()], field_of(msg)); }

// The whole body must be exactly one message, checked by read_tagged before the variant is built.
Result<ClientMsg> decode_client_msg(std::span<const uint8_t> json) {
  JsonCursor cursor(json);
  auto tagged = read_tagged(cursor, kClientVariants, "ClientMsg");
  if (!tagged) return tagged.error();
  return build_client(tagged->index, std::move(tagged->value));
}

Result<ServerMsg> decode_server_msg(std::span<const uint8_t> json) {
  JsonCursor cursor(json);
  auto tagged = read_tagged(cursor, kServerVariants, "ServerMsg");
  if (!tagged) return tagged.error();
  return build_server(tagged->index, std::move(tagged->value));
}

}  // namespace quorbel::proto
