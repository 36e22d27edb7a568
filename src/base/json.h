#pragma once
// The one JSON codec of the service: the configuration file and every API body go through it.
//
// Encoding: objects keep their insertion order (records write their fields in declared order,
// maps in ascending key order), "<", ">", "&", U+2028 and U+2029 inside strings are written as
// \u escapes, integral floating-point values are written without a fraction ("3", not "3.0").
// Decoding: unknown keys are ignored, absent or null keys leave the target untouched, a value of
// the wrong type is a positioned "value error", malformed text a positioned "syntax error".
//
// A record provides, in its own namespace (found by argument-dependent lookup):
//   void to_json(json::Value& j, const Rec& r);    // j = json::Value::object(); Put... per field
//   void from_json(const json::Value& j, Rec& r);  // json::RequireObject(j); Get... per field

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace vexa::json {

using Value = nlohmann::ordered_json;

// 4-space indent, ends with one "\n"; keys in the Value's own order.
std::string EncodeIndent(const Value& v);
// Same escaping, compact, no trailing newline.
std::string EncodeCompact(const Value& v);

// The deepest nesting of objects and arrays a document may have; no configuration or API body
// comes near it.
inline constexpr size_t kMaxDepth = 64;

// Syntax errors read "syntax error at line L, column C: <cause>"; a document nested deeper than
// kMaxDepth is one, positioned at the bracket that goes too deep.
Result<Value> Parse(std::string_view text);

// Thrown by the Get helpers (and RequireObject) when a value has the wrong type. `node` points
// into the document being decoded, so Decode can tell where the value stands in the text.
struct ValueError : std::exception {
  ValueError(const Value* node, std::string message) : node(node), message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }
  const Value* node;
  std::string message;
};

// Throws ValueError unless j is an object.
void RequireObject(const Value& j);

// The JSON kind of a value as a word ("string", "number", "object", ...), for error messages.
std::string_view KindName(const Value& v);

// "value error at line L, column C: <message>" for an error raised while decoding a document
// parsed from `text`.
Error PositionValueError(std::string_view text, const Value& root, const ValueError& e);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
struct IsStringHashMap : std::false_type {};
template <class T, class H, class E, class A>
struct IsStringHashMap<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsUniquePtr : std::false_type {};
template <class T, class D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};

// `field` names the key being read (empty at the top level), for the message.
[[noreturn]] void ThrowType(const Value& node, std::string_view field, std::string_view type_name);
[[noreturn]] void ThrowRange(const Value& node, std::string_view field, std::string_view type_name);

template <class T>
Value ToValue(const T& v);

template <class T>
Value ToValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      return Value(static_cast<std::int64_t>(v));
    } else {
      return Value(static_cast<std::uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value(std::string(std::string_view(v)));
  } else if constexpr (IsVector<T>::value) {
    Value a = Value::array();
    for (const auto& e : v) a.push_back(ToValue(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    // std::map orders std::string keys bytewise (char_traits compares as unsigned char).
    Value o = Value::object();
    for (const auto& [k, e] : v) o[k] = ToValue(e);
    return o;
  } else if constexpr (IsStringHashMap<T>::value) {
    std::vector<const typename T::value_type*> items;
    items.reserve(v.size());
    for (const auto& kv : v) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    Value o = Value::object();
    for (const auto* kv : items) o[kv->first] = ToValue(kv->second);
    return o;
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    if (!v) return Value(nullptr);
    return ToValue(*v);
  } else {
    Value j;
    to_json(j, v);  // the record's own, found by argument-dependent lookup
    return j;
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value || IsStringHashMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    return !v;
  } else {
    return false;  // records are never empty
  }
}

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "uint64";
  else if constexpr (std::is_signed_v<T> && std::is_integral_v<T>)
    return "int";
  else if constexpr (std::is_integral_v<T>)
    return "uint";
  else if constexpr (std::is_floating_point_v<T>)
    return "float64";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (IsVector<T>::value)
    return "array";
  else if constexpr (IsStringMap<T>::value || IsStringHashMap<T>::value)
    return "map";
  else
    return "object";
}

template <class T>
void FromValue(const Value& node, T& out, std::string_view field = {}) {
  if constexpr (std::is_same_v<T, Value>) {
    out = node;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!node.is_boolean()) ThrowType(node, field, "bool");
    out = node.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (node.is_number_unsigned()) {
      auto u = node.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        ThrowRange(node, field, TypeName<T>());
      out = static_cast<T>(u);
    } else if (node.is_number_integer()) {
      auto s = node.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0) ThrowRange(node, field, TypeName<T>());
        if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          ThrowRange(node, field, TypeName<T>());
      } else {
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          ThrowRange(node, field, TypeName<T>());
      }
      out = static_cast<T>(s);
    } else {
      ThrowType(node, field, TypeName<T>());
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!node.is_number()) ThrowType(node, field, TypeName<T>());
    out = static_cast<T>(node.get<double>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!node.is_string()) ThrowType(node, field, "string");
    out = node.get_ref<const std::string&>();
  } else if constexpr (IsVector<T>::value) {
    if (!node.is_array()) ThrowType(node, field, "array");
    T fresh;
    fresh.reserve(node.size());
    for (const Value& e : node) {
      typename T::value_type item{};
      if (!e.is_null()) FromValue(e, item, field);
      fresh.push_back(std::move(item));
    }
    out = std::move(fresh);
  } else if constexpr (IsStringMap<T>::value || IsStringHashMap<T>::value) {
    // Like the usual decoders: existing entries not named in the text stay; each named entry is
    // decoded into a fresh value.
    if (!node.is_object()) ThrowType(node, field, "map");
    for (auto it = node.begin(); it != node.end(); ++it) {
      typename T::mapped_type item{};
      if (!it.value().is_null()) FromValue(it.value(), item, field);
      out[it.key()] = std::move(item);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (node.is_null()) return;
    if (!out) out.emplace();
    FromValue(node, *out, field);
  } else if constexpr (IsSharedPtr<T>::value) {
    if (node.is_null()) return;
    if (!out) out = std::make_shared<typename T::element_type>();
    FromValue(node, *out, field);
  } else if constexpr (IsUniquePtr<T>::value) {
    if (node.is_null()) return;
    if (!out) out = std::make_unique<typename T::element_type>();
    FromValue(node, *out, field);
  } else {
    from_json(node, out);  // the record's own, found by argument-dependent lookup
  }
}

std::string EncodeIndentValue(const Value& v);
std::string EncodeCompactValue(const Value& v);

}  // namespace detail

// Always written.
template <class T>
void Put(Value& obj, std::string_view key, const T& v) {
  obj[std::string(key)] = detail::ToValue(v);
}

// Skipped when "" / 0 / false / empty vector or map / nullopt / null pointer.
template <class T>
void PutOmitEmpty(Value& obj, std::string_view key, const T& v) {
  if (detail::IsEmpty(v)) return;
  obj[std::string(key)] = detail::ToValue(v);
}

// Absent or null: out untouched; wrong type: throws ValueError.
template <class T>
void Get(const Value& obj, std::string_view key, T& out) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  detail::FromValue(*it, out, key);
}

// Parse + the record's from_json. On a value error, `out` may be partly filled.
template <class T>
Status Decode(std::string_view text, T& out) {
  Result<Value> doc = Parse(text);
  if (!doc.ok()) return doc.error();
  try {
    detail::FromValue(*doc, out);
  } catch (const ValueError& e) {
    return PositionValueError(text, *doc, e);
  }
  return Ok();
}

template <class T>
std::string EncodeIndent(const T& record) {
  return detail::EncodeIndentValue(detail::ToValue(record));
}

template <class T>
std::string EncodeCompact(const T& record) {
  return detail::EncodeCompactValue(detail::ToValue(record));
}

}  // namespace vexa::json
