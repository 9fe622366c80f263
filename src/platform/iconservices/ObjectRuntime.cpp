/*
 * Models Objective-C message passing in plain C++: a class is a table of callable methods keyed by
 * selector, an object points to its class, and send() looks for the method along the superclass
 * chain and calls it. Arguments and results travel as Value variants, which small helpers unpack
 * without throwing. The factories at the end make Foundation objects and look their class up by
 * name at each call, so registerFoundation() has to run first, as the constructor ensures. A
 * separate recursive parser measures type encodings. The tables of classes and images are guarded
 * by mutex_, but the method tables inside a class are read and changed without a lock.
 */
#include "platform/iconservices/ObjectRuntime.h"

#include <cctype>
#include <cmath>

#include "platform/Crypto.h"

namespace quillet::platform::objc {
namespace {

// Guards sharedRuntime, which stays empty until shared() is first called or installShared() puts a
// runtime there.
std::mutex sharedMutex;
std::shared_ptr<Runtime> sharedRuntime;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Skips the method qualifiers (const, in, inout, out, bycopy, byref, oneway).
std::string_view skipQualifiers(std::string_view encoding) {
  // Qualifiers can be stacked, so the loop runs until another character is in front: "rn*" becomes
  // "*". measure() calls this at every level, which covers qualified pointees and fields too.
  while (!encoding.empty() && std::string_view("rnNoORV").find(encoding.front()) != std::string_view::npos)
    encoding.remove_prefix(1);
  return encoding;
}

// Rounds up to the next multiple: 5 with alignment 4 gives (5 + 3) / 4 * 4 = 8, while 8 stays 8.
// An alignment of zero returns the value unchanged instead of dividing by zero.
std::size_t alignUp(std::size_t value, std::size_t alignment) {
  return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

// Measures one type at the front of the encoding and removes it.
std::optional<SizeAndAlignment> measure(std::string_view& encoding, int depth) {
  // Bounds the recursion, since a long run of "^" or "[" would otherwise use one stack frame per
  // character.
  if (depth > 32) return std::nullopt;
  encoding = skipQualifiers(encoding);
  if (encoding.empty()) return std::nullopt;
  const char c = encoding.front();
  encoding.remove_prefix(1);
  switch (c) {
    case 'c': case 'C': case 'B': return SizeAndAlignment{1, 1};
    case 's': case 'S': return SizeAndAlignment{2, 2};
    // The sizes are fixed by the encoding and not taken from the host's types: l and L count as
    // four bytes even where long has eight.
    case 'i': case 'I': case 'l': case 'L': case 'f': return SizeAndAlignment{4, 4};
    case 'q': case 'Q': case 'd': return SizeAndAlignment{8, 8};
    case '*': case ':': case '#': return SizeAndAlignment{8, 8};
    // The optional suffix belongs to the same type and has to be consumed, or a surrounding
    // structure would read it as further fields. It is either "?" or a class name in quotes; a
    // name without its closing quote fails.
    case '@':
      if (!encoding.empty() && encoding.front() == '?') {
        encoding.remove_prefix(1);
      } else if (!encoding.empty() && encoding.front() == '"') {
        const auto end = encoding.find('"', 1);
        if (end == std::string_view::npos) return std::nullopt;
        encoding.remove_prefix(end + 1);
      }
      return SizeAndAlignment{8, 8};
    // The pointee is measured only to find where it ends, so a pointer to something that cannot be
    // measured fails as a whole.
    case '^': {
      // The pointee is skipped; every pointer has the same size.
      if (!measure(encoding, depth + 1)) {
        // "^{CGImage=}" style opaque structures are measured by the structure rule below; anything else fails.
        return std::nullopt;
      }
      return SizeAndAlignment{8, 8};
    }
    case '[': {
      std::size_t count = 0;
      while (!encoding.empty() && std::isdigit(static_cast<unsigned char>(encoding.front()))) {
        count = count * 10 + static_cast<std::size_t>(encoding.front() - '0');
        // Checked after each digit, so count cannot overflow however many digits follow. Without
        // digits the count stays 0 and the array has size 0.
        if (count > (1u << 24)) return std::nullopt;
        encoding.remove_prefix(1);
      }
      auto element = measure(encoding, depth + 1);
      if (!element || encoding.empty() || encoding.front() != ']') return std::nullopt;
      encoding.remove_prefix(1);
      // The element size is padded to its alignment before multiplying, so each element starts
      // aligned: "[3s]" gives 2 * 3 = 6 bytes with alignment 2.
      return SizeAndAlignment{alignUp(element->size, element->alignment) * count, element->alignment};
    }
    case '{': case '(': {
      const char close = c == '{' ? '}' : ')';
      // The name ends at the first "=" or "}", whichever comes first: "CGSize=dd}" goes on to its
      // fields, while "CGImage}" has none and is taken as opaque.
      const auto equals = encoding.find_first_of(std::string_view("=}") );
      if (equals == std::string_view::npos) return std::nullopt;
      if (encoding[equals] == '}' || encoding[equals] == close) {
        // A structure named without fields: opaque.
        encoding.remove_prefix(equals + 1);
        return SizeAndAlignment{0, 1};
      }
      encoding.remove_prefix(equals + 1);
      std::size_t size = 0, alignment = 1;
      while (!encoding.empty() && encoding.front() != close) {
        auto field = measure(encoding, depth + 1);
        if (!field) return std::nullopt;
        alignment = std::max(alignment, field->alignment);
        if (c == '{') {
          // Pads up to the field's alignment, then adds the field. For "{S=cq}" the c ends at 1,
          // the q starts at 8 and the size is 16.
          size = alignUp(size, field->alignment) + field->size;
        } else {
          // The members of a union overlap, so the largest one decides the size.
          size = std::max(size, field->size);
        }
      }
      if (encoding.empty()) return std::nullopt;
      encoding.remove_prefix(1);
      // Trailing padding makes the size a multiple of the strictest alignment: "{S=qc}" uses 9
      // bytes and is reported as 16.
      return SizeAndAlignment{alignUp(size, alignment), alignment};
    }
    // Having a size of zero instead of failing is what lets "^v" be measured as a pointer.
    case 'v': return SizeAndAlignment{0, 1};
    default: return std::nullopt;
  }
}

}  // namespace

// ---- Class ----

Class::Class(std::string name, std::shared_ptr<Class> superclass)
    : name_(std::move(name)), superclass_(std::move(superclass)) {}

// Adding a selector that the class already has replaces its method. The selector is copied into
// the Method first, because the next statement moves it into the key.
void Class::addInstanceMethod(std::string selector, std::string returnEncoding, std::vector<std::string> arguments,
                              Implementation implementation) {
  Method method{selector, std::move(returnEncoding), std::move(arguments), std::move(implementation)};
  instanceMethods_[std::move(selector)] = std::move(method);
}

void Class::addClassMethod(std::string selector, std::string returnEncoding, std::vector<std::string> arguments,
                           Implementation implementation) {
  Method method{selector, std::move(returnEncoding), std::move(arguments), std::move(implementation)};
  classMethods_[std::move(selector)] = std::move(method);
}

void Class::removeInstanceMethod(const std::string& selector) { instanceMethods_.erase(selector); }
void Class::removeAllMethods() {
  instanceMethods_.clear();
  classMethods_.clear();
}
void Class::removeClassMethod(const std::string& selector) { classMethods_.erase(selector); }

// The nearest class wins, so a subclass overrides its superclass. The result points into the table
// of the class that holds the method and is valid only until that entry is removed.
const Method* Class::instanceMethod(std::string_view selector) const {
  for (const Class* c = this; c != nullptr; c = c->superclass_.get()) {
    auto it = c->instanceMethods_.find(selector);
    if (it != c->instanceMethods_.end()) return &it->second;
  }
  return nullptr;
}

const Method* Class::classMethod(std::string_view selector) const {
  for (const Class* c = this; c != nullptr; c = c->superclass_.get()) {
    auto it = c->classMethods_.find(selector);
    if (it != c->classMethods_.end()) return &it->second;
  }
  return nullptr;
}

bool Class::conformsToProtocol(std::string_view protocol) const {
  for (const Class* c = this; c != nullptr; c = c->superclass_.get()) {
    if (c->protocols_.find(protocol) != c->protocols_.end()) return true;
  }
  return false;
}

bool Class::isSubclassOf(const Class& other) const {
  for (const Class* c = this; c != nullptr; c = c->superclass_.get()) {
    if (c == &other) return true;
  }
  return false;
}

// Only a weak reference is kept: callers get the same object while somebody holds it, and a new
// one once the last holder has let go. The class must itself be owned by a shared_ptr, as
// registerClass() arranges, for shared_from_this() to work.
Id Class::classObject() {
  std::lock_guard lock(classObjectMutex_);
  Id object = classObject_.lock();
  if (!object) {
    object = std::make_shared<ClassObject>(shared_from_this());
    classObject_ = object;
  }
  return object;
}

// ---- Object and Foundation values ----

bool Object::isKindOfClassNamed(std::string_view name) const {
  // Compares names, not addresses as isSubclassOf() does, so an object still matches after its
  // class name was registered again with a new Class.
  for (const Class* c = isa_.get(); c != nullptr; c = c->superclass().get()) {
    if (c->name() == name) return true;
  }
  return false;
}

double NumberObject::doubleValue() const {
  return std::visit([](auto v) { return static_cast<double>(v); }, value);
}

std::int64_t NumberObject::integerValue() const {
  return std::visit(
      [](auto v) -> std::int64_t {
        if constexpr (std::is_same_v<decltype(v), double>) {
          // Converting a double outside the range of int64 is undefined, so NaN, infinities and
          // values near or beyond the limit of about 9.22e18 give 0. Other doubles are cut towards
          // zero: -2.7 gives -2.
          if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18) return 0;
        }
        return static_cast<std::int64_t>(v);
      },
      value);
}

std::string UUIDObject::uuidString() const { return platform::uuidStringFromBytes(bytes); }

// Yields the keys alone, in the order of the entries, as fast enumeration of a dictionary does;
// "count" relies on there being one key per entry.
std::optional<std::vector<Id>> DictionaryObject::enumerate() const {
  std::vector<Id> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) keys.push_back(entry.first);
  return keys;
}

std::optional<std::array<std::uint8_t, 16>> parseUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    // The groups between the dashes have 8, 4, 4, 4 and 12 digits, all even, so a pair read below
    // never straddles a dash and i + 1 stays within the 36 characters. The 32 digits fill exactly
    // 16 bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hexDigit(text[i]);
    const int low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return bytes;
}

// Measures only the first type of the encoding; text after it is neither read nor reported.
std::optional<SizeAndAlignment> sizeAndAlignment(std::string_view encoding) {
  auto result = measure(encoding, 0);
  if (!result) return std::nullopt;
  return result;
}

Id idValue(const Value& value) {
  if (const Id* object = std::get_if<Id>(&value)) return *object;
  return nullptr;
}

// A signed integer is accepted as well and is true unless zero. The other helpers take only their
// exact alternative and convert nothing, and the empty Value from a message to null gives no
// result in any of them.
std::optional<bool> boolValue(const Value& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i != 0;
  return std::nullopt;
}

std::optional<double> doubleValue(const Value& value) {
  if (const double* d = std::get_if<double>(&value)) return *d;
  return std::nullopt;
}

std::optional<std::uint64_t> unsignedValue(const Value& value) {
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return *u;
  return std::nullopt;
}

std::optional<CGSize> sizeValue(const Value& value) {
  if (const CGSize* s = std::get_if<CGSize>(&value)) return *s;
  return std::nullopt;
}

// ---- Runtime ----

Runtime::Runtime() { registerFoundation(); }

// Classes can outlive the runtime through objects that hold them, while methods such as
// "UUIDString" capture a raw pointer to it. Emptying the tables keeps those methods from being
// called afterwards, and also drops whatever the implementations captured.
Runtime::~Runtime() {
  for (auto& [name, cls] : classes_) cls->removeAllMethods();
}

std::shared_ptr<Runtime> Runtime::shared() {
  std::lock_guard lock(sharedMutex);
  if (!sharedRuntime) sharedRuntime = std::make_shared<Runtime>();
  return sharedRuntime;
}

void Runtime::installShared(std::shared_ptr<Runtime> runtime) {
  std::lock_guard lock(sharedMutex);
  sharedRuntime = std::move(runtime);
}

// The superclass has to be registered already, otherwise this throws. Registering a name again
// replaces the entry, but existing objects and subclasses keep the old Class.
std::shared_ptr<Class> Runtime::registerClass(const std::string& name, const std::string& superclassName) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Class> superclass;
  if (!superclassName.empty()) {
    auto it = classes_.find(superclassName);
    if (it == classes_.end()) throw std::logic_error("superclass not registered: " + superclassName);
    superclass = it->second;
  }
  auto cls = std::make_shared<Class>(name, std::move(superclass));
  classes_[name] = cls;
  return cls;
}

void Runtime::unregisterClass(const std::string& name) {
  std::lock_guard lock(mutex_);
  classes_.erase(name);
}

std::shared_ptr<Class> Runtime::lookUpClass(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = classes_.find(name);
  return it == classes_.end() ? nullptr : it->second;
}

void Runtime::registerImage(const std::string& path, std::function<void(Runtime&)> initialiser) {
  std::lock_guard lock(mutex_);
  // Registering a path again resets the opened flag, so the new initialiser runs at the next
  // openImage().
  images_[path] = Image{std::move(initialiser), false};
}

void Runtime::unregisterImage(const std::string& path) {
  std::lock_guard lock(mutex_);
  images_.erase(path);
}

const void* Runtime::openImage(const std::string& path, int /*flags*/) {
  std::function<void(Runtime&)> initialiser;
  const void* handle = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = images_.find(path);
    if (it == images_.end()) return nullptr;
    // The handle is the address of the table entry, so it must not be used after
    // unregisterImage().
    handle = &it->second;
    if (!it->second.opened) {
      // Set before the initialiser runs, so an initialiser that opens its own image gets the
      // handle back instead of recursing.
      it->second.opened = true;
      initialiser = it->second.initialiser;
    }
  }
  // Runs after the lock is released, because the initialiser receives this runtime and may call
  // registerClass() or other methods that take the same mutex.
  if (initialiser) initialiser(*this);
  return handle;
}

Value Runtime::send(const Id& receiver, std::string_view selector, std::vector<Value> arguments) {
  // As in Objective-C, a message to nil does nothing and returns an empty value; it is not counted
  // in messagesSent.
  if (!receiver) return std::monostate{};
  messagesSent.fetch_add(1, std::memory_order_relaxed);
  const Method* method = nullptr;
  // A class object stands for the class it represents, so its message is looked up among the class
  // methods only.
  if (auto classObject = std::dynamic_pointer_cast<ClassObject>(receiver)) {
    method = classObject->representedClass()->classMethod(selector);
  } else {
    method = receiver->isa()->instanceMethod(selector);
  }
  if (method == nullptr) {
    throw RaisedException("NSInvalidArgumentException",
                          "-[" + receiver->isa()->name() + " " + std::string(selector) + "]: unrecognized selector");
  }
  // The receiver is passed separately and not counted here. Only the number of arguments is
  // checked, not their types, so an implementation has to check each Value itself.
  if (arguments.size() != method->argumentEncodings.size()) {
    throw RaisedException("NSInvalidArgumentException", "wrong number of arguments for " + std::string(selector));
  }
  return method->implementation(receiver, arguments);
}

void Runtime::registerFoundation() {
  registerClass("NSObject", "");
  for (const char* name : {"NSString", "NSNumber", "NSUUID", "NSURL", "NSData", "NSNull", "NSBlock"})
    registerClass(name);
  for (const char* name : {"NSArray", "NSSet", "NSDictionary"}) registerClass(name)->addProtocol("NSFastEnumeration");
  // Shared by the three collections through the virtual-style enumerate() call; an object that
  // yields no enumeration counts as 0.
  auto countImplementation = [](const Id& self, std::vector<Value>&) -> Value {
    auto elements = self->enumerate();
    return static_cast<std::uint64_t>(elements ? elements->size() : 0);
  };
  for (const char* name : {"NSArray", "NSSet", "NSDictionary"}) lookUpClass(name)->addInstanceMethod("count", "Q", {}, countImplementation);
  lookUpClass("NSUUID")->addInstanceMethod("UUIDString", "@", {}, [this](const Id& self, std::vector<Value>&) -> Value {
    return string(as<UUIDObject>(self)->uuidString());
  });
  lookUpClass("NSURL")->addInstanceMethod("path", "@", {}, [this](const Id& self, std::vector<Value>&) -> Value {
    return string(as<URLObject>(self)->path);
  });
  // Subclasses inherit this through the lookup along the chain. The receiver is the class object
  // the message was sent to, so the new object gets that class and not NSObject.
  lookUpClass("NSObject")->addClassMethod("alloc", "@", {}, [](const Id& self, std::vector<Value>&) -> Value {
    return std::make_shared<Object>(as<ClassObject>(self)->representedClass());
  });
  // Has to follow the registration of NSNull above, since the object takes its class from the
  // table.
  null_ = std::make_shared<Object>(lookUpClass("NSNull"));
}

Id Runtime::string(std::string value) { return std::make_shared<StringObject>(lookUpClass("NSString"), std::move(value)); }
Id Runtime::number(std::variant<bool, std::int64_t, std::uint64_t, double> value) {
  return std::make_shared<NumberObject>(lookUpClass("NSNumber"), value);
}
// Malformed text gives null instead of an exception, and a message sent to that result returns an
// empty value.
Id Runtime::uuid(std::string_view text) {
  auto bytes = parseUUID(text);
  if (!bytes) return nullptr;
  return uuid(*bytes);
}
Id Runtime::uuid(std::array<std::uint8_t, 16> bytes) { return std::make_shared<UUIDObject>(lookUpClass("NSUUID"), bytes); }
Id Runtime::fileURL(std::string path) { return std::make_shared<URLObject>(lookUpClass("NSURL"), std::move(path), true); }
Id Runtime::url(std::string text) { return std::make_shared<URLObject>(lookUpClass("NSURL"), std::move(text), false); }
Id Runtime::data(Bytes bytes) { return std::make_shared<DataObject>(lookUpClass("NSData"), std::move(bytes)); }
Id Runtime::array(std::vector<Id> elements) { return std::make_shared<ArrayObject>(lookUpClass("NSArray"), std::move(elements)); }
Id Runtime::set(std::vector<Id> elements) { return std::make_shared<SetObject>(lookUpClass("NSSet"), std::move(elements)); }
Id Runtime::dictionary(std::vector<std::pair<Id, Id>> entries) {
  return std::make_shared<DictionaryObject>(lookUpClass("NSDictionary"), std::move(entries));
}
Id Runtime::block(BlockObject::Body body) { return std::make_shared<BlockObject>(lookUpClass("NSBlock"), std::move(body)); }

}  // namespace quillet::platform::objc
