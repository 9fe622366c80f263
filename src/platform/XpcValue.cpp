/*
 * Implements lookups into a Value, names its Foundation class, and converts errors between
 * ErrorValue and platform::Error. User info crosses that boundary as JSON, through toJson in one
 * direction and fromJson in the other. The two are not inverses: toJson refuses values that it has
 * no JSON form for, while fromJson turns whatever it is given into some Value. A round trip can
 * therefore lose entries or change their types.
 */
#include "platform/XpcValue.h"

#include <climits>
#include <cmath>

namespace quillet::platform::xpc {

Value::Value(ErrorValue v) : storage(std::vector<ErrorValue>{std::move(v)}) {}
Value::Value(Object v) : storage(std::vector<Object>{std::move(v)}) {}

const ErrorValue* Value::asError() const {
  const auto* holder = std::get_if<std::vector<ErrorValue>>(&storage);
  // Storage is public, so the vector could hold any number of errors; only exactly one counts,
  // which also keeps front() off an empty vector.
  return holder && holder->size() == 1 ? &holder->front() : nullptr;
}

const Object* Value::asObject() const {
  const auto* holder = std::get_if<std::vector<Object>>(&storage);
  return holder && holder->size() == 1 ? &holder->front() : nullptr;
}

const Value* Value::get(std::string_view key) const {
  const auto* dictionary = as<Dictionary>();
  if (!dictionary) return nullptr;
  for (const auto& [k, v] : *dictionary) {
    // Keys that are not text are passed over, and the first match wins if a key repeats. The
    // result points into this dictionary, so changing the dictionary can invalidate it.
    const auto* text = k.as<std::string>();
    if (text && *text == key) return &v;
  }
  return nullptr;
}

// Variants are equal only when they hold the same alternative, so integer 1 differs from double
// 1.0. Dictionaries compare as vectors, so the order of their pairs counts.
bool Value::operator==(const Value& other) const { return storage == other.storage; }

const Value* Object::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string className(const Value& value) { return std::string(classNameView(value)); }

std::string_view classNameView(const Value& value) {
  struct Visitor {
    std::string_view operator()(const Nil&) const { return {}; }
    std::string_view operator()(const Null&) const { return "NSNull"; }
    std::string_view operator()(bool) const { return "NSNumber"; }
    std::string_view operator()(std::int64_t) const { return "NSNumber"; }
    std::string_view operator()(double) const { return "NSNumber"; }
    std::string_view operator()(const std::string&) const { return "NSString"; }
    std::string_view operator()(const Bytes&) const { return "NSData"; }
    std::string_view operator()(const Array&) const { return "NSArray"; }
    std::string_view operator()(const Dictionary&) const { return "NSDictionary"; }
    std::string_view operator()(const Url&) const { return "NSURL"; }
    std::string_view operator()(const Date&) const { return "NSDate"; }
    std::string_view operator()(const std::vector<ErrorValue>&) const { return "NSError"; }
    std::string_view operator()(const std::vector<Object>& o) const {
      // The view points into the object itself; a vector without exactly one object gets the empty
      // name, as Nil does.
      return o.size() == 1 ? std::string_view(o.front().className) : std::string_view();
    }
  };
  return std::visit(Visitor{}, value.storage);
}

namespace {

// Nil, Null, Bytes, Date and Object values reach the final nullopt. One such element makes its
// whole array or dictionary fail, not just that element.
std::optional<nlohmann::json> toJson(const Value& value, int depth) {
  if (depth > 32) return std::nullopt;
  if (const auto* s = value.as<std::string>()) return nlohmann::json(*s);
  if (const auto* b = value.as<bool>()) return nlohmann::json(*b);
  if (const auto* i = value.as<std::int64_t>()) return nlohmann::json(*i);
  if (const auto* d = value.as<double>()) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(*d)) return std::nullopt;
    return nlohmann::json(*d);
  }
  if (const auto* u = value.as<Url>()) return nlohmann::json(u->text);
  if (const auto* a = value.as<Array>()) {
    auto out = nlohmann::json::array();
    for (const auto& element : *a) {
      auto converted = toJson(element, depth + 1);
      if (!converted) return std::nullopt;
      out.push_back(std::move(*converted));
    }
    return out;
  }
  if (const auto* m = value.as<Dictionary>()) {
    auto out = nlohmann::json::object();
    for (const auto& [k, v] : *m) {
      const auto* key = k.as<std::string>();
      if (!key) return std::nullopt;
      auto converted = toJson(v, depth + 1);
      if (!converted) return std::nullopt;
      // With a repeated key the last value wins here, whereas Value::get finds the first.
      out[*key] = std::move(*converted);
    }
    return out;
  }
  if (const auto* e = value.asError()) {
    // A nested error keeps only domain, code and description; the rest of its user info is
    // dropped.
    auto converted = toPlatformError(*e);
    return nlohmann::json{{"domain", converted.domain}, {"code", converted.code},
                          {"description", converted.description}};
  }
  return std::nullopt;
}

Value fromJson(const nlohmann::json& json) {
  if (json.is_string()) return Value(json.get<std::string>());
  if (json.is_boolean()) return Value(json.get<bool>());
  // A whole number beyond int64 (an unsigned integer of the document) stays a number, as a double.
  if (json.is_number_unsigned() && json.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return Value(json.get<double>());
  // is_number_integer also holds for unsigned numbers, so the range check has to come first:
  // 9223372036854775808 would not fit an int64.
  if (json.is_number_integer()) return Value(json.get<std::int64_t>());
  if (json.is_number()) return Value(json.get<double>());
  if (json.is_array()) {
    Array out;
    for (const auto& element : json) out.push_back(fromJson(element));
    return Value(std::move(out));
  }
  if (json.is_object()) {
    Dictionary out;
    for (const auto& [k, v] : json.items()) out.emplace_back(Value(k), fromJson(v));
    return Value(std::move(out));
  }
  // JSON null ends here, as does any other kind not matched above.
  return Value(Null{});
}

}  // namespace

platform::Error toPlatformError(const ErrorValue& error) {
  platform::Error out;
  out.domain = error.domain;
  out.code = error.code;
  for (const auto& [k, v] : error.userInfo) {
    const auto* key = k.as<std::string>();
    if (!key) continue;
    // A value that cannot be converted costs only its own entry; the error is still produced.
    if (auto converted = toJson(v, 0)) out.userInfo[*key] = std::move(*converted);
  }
  // The lookup uses the converted user info, so a Url stored under this key counts as text too.
  const auto description = out.userInfo.find(kLocalizedDescriptionKey);
  if (description != out.userInfo.end() && description->is_string()) {
    out.description = description->get<std::string>();
  } else {
    // Domain "D" with code 4 ends in "(D error 4.)".
    out.description = "The operation couldn’t be completed. (" + error.domain + " error " +
                      std::to_string(error.code) + ".)";
  }
  return out;
}

ErrorValue fromPlatformError(const platform::Error& error) {
  ErrorValue out;
  out.domain = error.domain;
  out.code = error.code;
  bool hasDescription = false;
  // items() would also iterate an array, with its indexes as keys, so only an object is read.
  if (error.userInfo.is_object()) {
    for (const auto& [k, v] : error.userInfo.items()) {
      if (k == kLocalizedDescriptionKey) hasDescription = true;
      out.userInfo.emplace_back(Value(k), fromJson(v));
    }
  }
  // An entry already under the key is kept even if it is not text, which avoids a duplicate key. A
  // generic sentence made by toPlatformError is stored here like any other description.
  if (!hasDescription && !error.description.empty()) {
    out.userInfo.emplace_back(Value(kLocalizedDescriptionKey), Value(error.description));
  }
  return out;
}

}  // namespace quillet::platform::xpc
