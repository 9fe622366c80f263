#pragma once
// The value model of the XPC stand-in: what an XPC message can carry between the application and the daemon.
//
// Objects keep their classes apart the way the transport's allowed-class lists need them: text and data,
// numbers that keep Boolean, integer and real apart, URLs, dates, NSNull, errors with their user info,
// dictionaries whose keys may be of any class (so that a receiver can refuse a key that is not text), and
// secure-coded objects identified by their class name. Nil (an absent object) is distinct from NSNull.
//
// The wire form is CBOR (XpcCbor.h); this header only defines the values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Error.h"

namespace quillet::platform::xpc {

struct Value;
using Array = std::vector<Value>;
// Key/value pairs in the order they were built or received; keys may be any value.
using Dictionary = std::vector<std::pair<Value, Value>>;

struct Nil {  // an absent object (nil)
  bool operator==(const Nil&) const = default;
};
struct Null {  // NSNull
  bool operator==(const Null&) const = default;
};
struct Url {
  std::string text;
  bool operator==(const Url&) const = default;
};
struct Date {
  double secondsSince1970 = 0;
  bool operator==(const Date&) const = default;
};
struct ErrorValue;
struct Object;

struct Value {
  // ErrorValue and Object are held through a one-element vector so that the recursive types stay complete.
  std::variant<Nil, Null, bool, std::int64_t, double, std::string, Bytes, Array, Dictionary, Url, Date,
               std::vector<ErrorValue>, std::vector<Object>>
      storage;

  // The constructors are defined below, once ErrorValue and Object are complete.
  Value();
  Value(Nil v);
  Value(Null v);
  Value(bool v);
  Value(int v);
  Value(std::int64_t v);
  Value(double v);
  Value(const char* v);
  Value(std::string v);
  Value(Bytes v);
  Value(Array v);
  Value(Dictionary v);
  Value(Url v);
  Value(Date v);
  Value(ErrorValue v);
  Value(Object v);

  template <class T>
  const T* as() const {
    return std::get_if<T>(&storage);
  }
  const ErrorValue* asError() const;
  const Object* asObject() const;
  bool isNil() const { return std::holds_alternative<Nil>(storage); }

  // Member of a dictionary under a text key; nullptr when this is no dictionary or the key is absent.
  const Value* get(std::string_view key) const;

  bool operator==(const Value& other) const;
};

struct ErrorValue {
  std::string domain;
  std::int64_t code = 0;
  Dictionary userInfo;
  bool operator==(const ErrorValue&) const = default;
};

// A secure-coded object: its registered class name, whether the archive was made by a coder that required
// secure coding, and its coded fields by key (keys unique, in encoding order).
struct Object {
  std::string className;
  bool requiresSecureCoding = true;
  std::vector<std::pair<std::string, Value>> fields;

  const Value* field(std::string_view key) const;
  bool contains(std::string_view key) const { return field(key) != nullptr; }
  bool operator==(const Object&) const = default;
};

inline Value::Value() = default;
inline Value::Value(Nil v) : storage(v) {}
inline Value::Value(Null v) : storage(v) {}
inline Value::Value(bool v) : storage(v) {}
inline Value::Value(int v) : storage(static_cast<std::int64_t>(v)) {}
inline Value::Value(std::int64_t v) : storage(v) {}
inline Value::Value(double v) : storage(v) {}
inline Value::Value(const char* v) : storage(std::string(v)) {}
inline Value::Value(std::string v) : storage(std::move(v)) {}
inline Value::Value(Bytes v) : storage(std::move(v)) {}
inline Value::Value(Array v) : storage(std::move(v)) {}
inline Value::Value(Dictionary v) : storage(std::move(v)) {}
inline Value::Value(Url v) : storage(std::move(v)) {}
inline Value::Value(Date v) : storage(v) {}

// The Foundation class name a value decodes to: "NSString", "NSData", "NSNumber", "NSArray", "NSDictionary",
// "NSNull", "NSURL", "NSDate", "NSError", or the object's class name. Nil has no class (empty text).
std::string className(const Value& value);
// The same name without a copy; valid while the value lives (an object's name is its own).
std::string_view classNameView(const Value& value);

// The error value and the platform error: user info keys that are text are kept (values converted to JSON
// where they are text, numbers, Booleans, arrays or text-keyed dictionaries); the description is the user
// info's NSLocalizedDescription when it is text, else a generic sentence naming domain and code.
platform::Error toPlatformError(const ErrorValue& error);
ErrorValue fromPlatformError(const platform::Error& error);

}  // namespace quillet::platform::xpc
