#pragma once
// A small dynamic object runtime: classes registered by name, instance and class methods with their type
// encodings, reference-counted objects, nil and the null object, raised exceptions with a name and a reason,
// and framework images opened by path. The simulated IconServices, IconFoundation and LaunchServices register
// their classes here; the IconServices bridge reaches them only by name and checks every method's encodings
// before it sends a message, as it must with the private frameworks of the real system.
//
// Thread rule: a Runtime may be used from any thread; registering classes while messages are sent is not
// supported (frameworks register their classes when their image is opened). Objects are not synchronised:
// each object is used by one thread at a time, as the callers do.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Bytes.h"

namespace quillet::platform::objc {

class Object;
class Class;
using Id = std::shared_ptr<Object>;

struct CGSize {
  double width = 0;
  double height = 0;
};

// A bitmap image: width x height pixels, 4 bytes each (R, G, B, A, premultiplied), rows without padding. Passed
// as a CGImageRef is: a reference that whoever keeps the image retains (CGImageRef below), never a copy.
// The pixels are the image's own (`rgba`), or lent by the object that made them, as a data provider lends its
// memory to the image it backs: then `provider` keeps them alive and unchanged for as long as the image lives.
struct CGImage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  Bytes rgba;
  std::shared_ptr<const void> provider;
  ByteView provided;
  ByteView pixels() const { return provider ? provided : ByteView(rgba); }
};
using CGImageRef = std::shared_ptr<const CGImage>;

// One argument or result of a message. monostate: nothing (void, or an absent result of a nil receiver).
// bool: "c" and "B"; int64: the signed integer encodings; uint64: "Q" and the other unsigned ones; double:
// "d" and "f"; CGSize: "{CGSize=dd}"; Id: "@" (nil is an empty Id); Id*: "^@" (an out-slot); CGImageRef: the
// pointer "^{CGImage=}".
using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, CGSize, Id, Id*,
                           CGImageRef>;

// An exception raised by a platform method (NSException): a name and a reason, either may be empty.
class RaisedException : public std::exception {
 public:
  RaisedException(std::string name, std::string reason) : name_(std::move(name)), reason_(std::move(reason)) {}
  const std::string& name() const noexcept { return name_; }
  const std::string& reason() const noexcept { return reason_; }
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
};

using Implementation = std::function<Value(const Id& self, std::vector<Value>& arguments)>;

struct Method {
  std::string selector;
  std::string returnEncoding;
  std::vector<std::string> argumentEncodings;  // the arguments after receiver and selector
  Implementation implementation;
  // Like method_getNumberOfArguments: receiver and selector count too.
  unsigned argumentCount() const { return static_cast<unsigned>(argumentEncodings.size() + 2); }
};

class Class final : public std::enable_shared_from_this<Class> {
 public:
  Class(std::string name, std::shared_ptr<Class> superclass);
  const std::string& name() const { return name_; }
  const std::shared_ptr<Class>& superclass() const { return superclass_; }

  void addInstanceMethod(std::string selector, std::string returnEncoding, std::vector<std::string> arguments,
                         Implementation implementation);
  void addClassMethod(std::string selector, std::string returnEncoding, std::vector<std::string> arguments,
                      Implementation implementation);
  void removeInstanceMethod(const std::string& selector);
  void removeClassMethod(const std::string& selector);
  void addProtocol(std::string protocol) { protocols_.insert(std::move(protocol)); }
  // Drops every method (their implementations may hold classes: the runtime breaks those cycles on teardown).
  void removeAllMethods();

  // Looked up here and in the superclasses.
  const Method* instanceMethod(std::string_view selector) const;
  const Method* classMethod(std::string_view selector) const;
  bool conformsToProtocol(std::string_view protocol) const;
  bool isSubclassOf(const Class& other) const;

  // The object that stands for the class itself as a message receiver.
  Id classObject();

 private:
  std::string name_;
  std::shared_ptr<Class> superclass_;
  std::map<std::string, Method, std::less<>> instanceMethods_;
  std::map<std::string, Method, std::less<>> classMethods_;
  std::set<std::string, std::less<>> protocols_;
  std::weak_ptr<Object> classObject_;
  std::mutex classObjectMutex_;
};

class Object : public std::enable_shared_from_this<Object> {
 public:
  explicit Object(std::shared_ptr<Class> isa) : isa_(std::move(isa)) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const std::shared_ptr<Class>& isa() const { return isa_; }
  // True when this object is an instance of the class named or of one of its subclasses.
  bool isKindOfClassNamed(std::string_view name) const;
  // The elements for fast enumeration; nullopt unless the object is an enumerable collection.
  virtual std::optional<std::vector<Id>> enumerate() const { return std::nullopt; }

 private:
  std::shared_ptr<Class> isa_;
};

// The receiver that stands for a class (messages to it run class methods).
class ClassObject final : public Object {
 public:
  explicit ClassObject(std::shared_ptr<Class> represented) : Object(represented), represented_(represented) {}
  const std::shared_ptr<Class>& representedClass() const { return represented_; }

 private:
  std::shared_ptr<Class> represented_;
};

// Foundation values.
class StringObject final : public Object {
 public:
  StringObject(std::shared_ptr<Class> isa, std::string value) : Object(std::move(isa)), value(std::move(value)) {}
  std::string value;  // UTF-8
};

class NumberObject final : public Object {
 public:
  NumberObject(std::shared_ptr<Class> isa, std::variant<bool, std::int64_t, std::uint64_t, double> value)
      : Object(std::move(isa)), value(value) {}
  std::variant<bool, std::int64_t, std::uint64_t, double> value;
  bool isBoolean() const { return std::holds_alternative<bool>(value); }
  double doubleValue() const;
  std::int64_t integerValue() const;
};

class UUIDObject final : public Object {
 public:
  UUIDObject(std::shared_ptr<Class> isa, std::array<std::uint8_t, 16> bytes) : Object(std::move(isa)), bytes(bytes) {}
  std::array<std::uint8_t, 16> bytes;
  std::string uuidString() const;  // upper case, 8-4-4-4-12
};

class URLObject final : public Object {
 public:
  URLObject(std::shared_ptr<Class> isa, std::string path, bool isFileURL)
      : Object(std::move(isa)), path(std::move(path)), isFileURL(isFileURL) {}
  std::string path;
  bool isFileURL;
};

class DataObject final : public Object {
 public:
  DataObject(std::shared_ptr<Class> isa, Bytes bytes) : Object(std::move(isa)), bytes(std::move(bytes)) {}
  Bytes bytes;
};

class ArrayObject final : public Object {
 public:
  ArrayObject(std::shared_ptr<Class> isa, std::vector<Id> elements)
      : Object(std::move(isa)), elements(std::move(elements)) {}
  std::vector<Id> elements;
  std::optional<std::vector<Id>> enumerate() const override { return elements; }
};

class SetObject final : public Object {
 public:
  SetObject(std::shared_ptr<Class> isa, std::vector<Id> elements)
      : Object(std::move(isa)), elements(std::move(elements)) {}
  std::vector<Id> elements;
  std::optional<std::vector<Id>> enumerate() const override { return elements; }
};

class DictionaryObject final : public Object {
 public:
  DictionaryObject(std::shared_ptr<Class> isa, std::vector<std::pair<Id, Id>> entries)
      : Object(std::move(isa)), entries(std::move(entries)) {}
  std::vector<std::pair<Id, Id>> entries;  // keys are usually StringObjects
  std::optional<std::vector<Id>> enumerate() const override;
};

class BlockObject final : public Object {
 public:
  using Body = std::function<void(const Id& argument, bool* stop)>;
  BlockObject(std::shared_ptr<Class> isa, Body body) : Object(std::move(isa)), body(std::move(body)) {}
  Body body;
};

class Runtime final : public std::enable_shared_from_this<Runtime> {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process's runtime (created empty on first use) and its replacement (tests install a fresh one).
  static std::shared_ptr<Runtime> shared();
  static void installShared(std::shared_ptr<Runtime> runtime);

  // Registers a class; its superclass must be registered already (or empty for a root class).
  std::shared_ptr<Class> registerClass(const std::string& name, const std::string& superclassName = "NSObject");
  void unregisterClass(const std::string& name);
  std::shared_ptr<Class> lookUpClass(std::string_view name) const;

  // Framework images: an opened image runs its initialiser (which registers classes) once. openImage answers
  // a non-null handle when an image is registered under the path, like dlopen.
  void registerImage(const std::string& path, std::function<void(Runtime&)> initialiser);
  void unregisterImage(const std::string& path);
  const void* openImage(const std::string& path, int flags);

  // Sends a message. Nil receivers answer nothing (monostate); an unknown selector raises
  // NSInvalidArgumentException, as does a wrong number of arguments.
  Value send(const Id& receiver, std::string_view selector, std::vector<Value> arguments = {});

  // Foundation values.
  Id string(std::string value);
  Id number(std::variant<bool, std::int64_t, std::uint64_t, double> value);
  Id uuid(std::string_view text);  // nil when the text is no UUID
  Id uuid(std::array<std::uint8_t, 16> bytes);
  Id fileURL(std::string path);
  Id url(std::string text);  // a URL that is not a file URL
  Id data(Bytes bytes);
  Id array(std::vector<Id> elements);
  Id set(std::vector<Id> elements);
  Id dictionary(std::vector<std::pair<Id, Id>> entries);
  Id block(BlockObject::Body body);
  const Id& null() const { return null_; }

  std::atomic<std::uint64_t> messagesSent{0};

 private:
  void registerFoundation();

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Class>, std::less<>> classes_;
  struct Image {
    std::function<void(Runtime&)> initialiser;
    bool opened = false;
  };
  std::map<std::string, Image> images_;
  Id null_;
};

// NSUUID's parser: 8-4-4-4-12 hexadecimal digits in either case.
std::optional<std::array<std::uint8_t, 16>> parseUUID(std::string_view text);

// The size and alignment of a type encoding, as NSGetSizeAndAlignment reports them; nullopt for an encoding
// this runtime cannot measure.
struct SizeAndAlignment {
  std::size_t size = 0;
  std::size_t alignment = 0;
  bool operator==(const SizeAndAlignment&) const = default;
};
std::optional<SizeAndAlignment> sizeAndAlignment(std::string_view encoding);

// Typed views of a result. Each answers empty when the value is of another kind.
Id idValue(const Value& value);
std::optional<bool> boolValue(const Value& value);
std::optional<double> doubleValue(const Value& value);
std::optional<std::uint64_t> unsignedValue(const Value& value);
std::optional<CGSize> sizeValue(const Value& value);

template <class T>
std::shared_ptr<T> as(const Id& object) {
  return std::dynamic_pointer_cast<T>(object);
}

}  // namespace quillet::platform::objc
