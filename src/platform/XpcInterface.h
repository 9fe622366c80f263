#pragma once
// The remote interface of an XPC connection: for each selector the declared kinds of its arguments and of
// its reply block's arguments, and for each object slot the classes that may arrive in it (checked
// recursively through arrays, dictionary keys and values, error user info and object fields). Secure-coded
// classes are registered with a decoder check; an object of an unregistered class, an archive made without
// secure coding, or an object that its class's check refuses makes the whole message undecodable.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/XpcValue.h"

namespace quillet::platform::xpc {

// Ordered by name; looked up by any text (a value's class name is looked up without building a string).
using ClassSet = std::set<std::string, std::less<>>;

struct Slot {
  enum class Kind { object, integer, flag };
  Kind kind = Kind::object;
  std::string declaredClass;  // object slots: "NSString", "NSDictionary", a secure-coded class name, ...
  std::optional<ClassSet> allowedClasses;  // std::nullopt: the transport's default for the declared class

  static Slot object(std::string declaredClass) { return Slot{Kind::object, std::move(declaredClass), {}}; }
  static Slot integer() { return Slot{Kind::integer, {}, {}}; }
  static Slot flag() { return Slot{Kind::flag, {}, {}}; }
};

struct Method {
  std::string selector;
  std::vector<Slot> arguments;
  std::vector<Slot> reply;
};

// The classes a slot of this declared class takes when no set was given: the value itself must be of the
// declared class, and the contents of collections and errors may be property-list classes (NSArray,
// NSDictionary, NSString, NSNumber, NSData, NSDate); any other class takes only itself.
ClassSet defaultClasses(const std::string& declaredClass);

// Decides whether a received secure-coded object yields an object; a class check of its own.
using SecureCodedCheck = std::function<bool(const Object&)>;

class Interface final {
 public:
  void addMethod(Method method);
  // Replaces the allowed classes of one argument (ofReply false) or reply argument (ofReply true).
  // Throws std::invalid_argument for an unknown selector, an index out of range or a non-object slot.
  void setClasses(const ClassSet& classes, const std::string& selector, std::size_t index, bool ofReply);
  void registerSecureCodedClass(const std::string& className, SecureCodedCheck check);

  const Method* method(const std::string& selector) const;
  std::vector<std::string> selectors() const;

  // std::nullopt when the values fit the method's slots; otherwise the reason for refusing the message.
  std::optional<std::string> checkArguments(const std::string& selector, const Array& arguments) const;
  std::optional<std::string> checkReply(const std::string& selector, const Array& replyArguments) const;

 private:
  // A method with the default class sets of its slots, made once when the method is added rather than for
  // every message that a slot without a set of its own is checked for.
  struct Entry {
    Method method;
    std::vector<ClassSet> argumentDefaults, replyDefaults;
  };
  std::optional<std::string> checkSlots(const std::vector<Slot>& slots, const std::vector<ClassSet>& defaults,
                                        const Array& values) const;
  std::optional<std::string> checkValue(const Value& value, const ClassSet& allowed, std::size_t depth) const;

  // Looked up by selector for every message.
  std::unordered_map<std::string, Entry> methods_;
  std::map<std::string, SecureCodedCheck> secureCodedClasses_;
};

}  // namespace quillet::platform::xpc
