/*
 * Checks the values of a message against what its selector declares, and gives the first reason to
 * refuse them or std::nullopt. A method is added first, and then its object slots may get class
 * sets of their own; a secure-coded class must be registered before an object of it can pass.
 * Arguments and replies take the same path: the selector is looked up, the slots are tested in
 * order, and object values are walked recursively. The checks read the maps without a lock, so the
 * setup must be finished before threads share the interface.
 */
#include "platform/XpcInterface.h"

#include <algorithm>
#include <stdexcept>

#include "platform/XpcCbor.h"

namespace quillet::platform::xpc {

ClassSet defaultClasses(const std::string& declaredClass) {
  // The declared class matters in the list only for NSError, since the set drops duplicates: an
  // error may hold another error, but an NSArray slot refuses an NSError element by default.
  if (declaredClass == "NSArray" || declaredClass == "NSDictionary" || declaredClass == "NSError") {
    return {declaredClass, "NSArray", "NSDictionary", "NSString", "NSNumber", "NSData", "NSDate"};
  }
  return {declaredClass};
}

void Interface::addMethod(Method method) {
  const auto defaultsOf = [](const std::vector<Slot>& slots) {
    std::vector<ClassSet> out;
    out.reserve(slots.size());
    for (const auto& slot : slots) {
      // Slots of other kinds get an empty set, so that defaults[i] in checkSlots lines up with
      // slots[i].
      out.push_back(slot.kind == Slot::Kind::object ? defaultClasses(slot.declaredClass) : ClassSet());
    }
    return out;
  };
  Entry entry;
  entry.argumentDefaults = defaultsOf(method.arguments);
  entry.replyDefaults = defaultsOf(method.reply);
  // Copied before the move below empties the method.
  const std::string selector = method.selector;
  entry.method = std::move(method);
  // Adding a selector again replaces its entry, and with it any sets given through setClasses.
  methods_[selector] = std::move(entry);
}

void Interface::setClasses(const ClassSet& classes, const std::string& selector, std::size_t index,
                           bool ofReply) {
  auto it = methods_.find(selector);
  if (it == methods_.end()) throw std::invalid_argument("unknown selector " + selector);
  auto& slots = ofReply ? it->second.method.reply : it->second.method.arguments;
  if (index >= slots.size() || slots[index].kind != Slot::Kind::object) {
    throw std::invalid_argument("no object slot " + std::to_string(index) + " in " + selector);
  }
  slots[index].allowedClasses = classes;
}

void Interface::registerSecureCodedClass(const std::string& className, SecureCodedCheck check) {
  secureCodedClasses_[className] = std::move(check);
}

// The pointer refers into the map: it must not outlive this interface, and adding the same
// selector again changes what it points to.
const Method* Interface::method(const std::string& selector) const {
  auto it = methods_.find(selector);
  return it == methods_.end() ? nullptr : &it->second.method;
}

std::vector<std::string> Interface::selectors() const {
  std::vector<std::string> out;
  out.reserve(methods_.size());
  for (const auto& [name, entry] : methods_) out.push_back(name);
  // The hash map has no stable order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> Interface::checkArguments(const std::string& selector, const Array& arguments) const {
  auto it = methods_.find(selector);
  if (it == methods_.end()) return "unknown selector " + selector;
  return checkSlots(it->second.method.arguments, it->second.argumentDefaults, arguments);
}

std::optional<std::string> Interface::checkReply(const std::string& selector, const Array& replyArguments) const {
  auto it = methods_.find(selector);
  if (it == methods_.end()) return "unknown selector " + selector;
  return checkSlots(it->second.method.reply, it->second.replyDefaults, replyArguments);
}

std::optional<std::string> Interface::checkSlots(const std::vector<Slot>& slots, const std::vector<ClassSet>& defaults,
                                                 const Array& values) const {
  if (values.size() != slots.size()) {
    return "expected " + std::to_string(slots.size()) + " values, got " + std::to_string(values.size());
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto& slot = slots[i];
    const auto& value = values[i];
    switch (slot.kind) {
      case Slot::Kind::integer:
        if (!value.as<std::int64_t>()) return "slot " + std::to_string(i) + " is not an integer";
        break;
      case Slot::Kind::flag:
        if (!value.as<bool>()) return "slot " + std::to_string(i) + " is not a flag";
        break;
      case Slot::Kind::object: {
        if (value.isNil()) break;  // nil is always allowed in an object slot
        // Without a set of its own, the slot's value must be of its declared class; what it contains takes the
        // declared class's default set.
        if (!slot.allowedClasses && classNameView(value) != slot.declaredClass) {
          return "slot " + std::to_string(i) + ": class " + className(value) + " is not " + slot.declaredClass;
        }
        // A set given through setClasses replaces the default and also lifts the declared class
        // test above, so it must name each class wanted, including the declared one.
        const ClassSet& allowed = slot.allowedClasses ? *slot.allowedClasses : defaults[i];
        if (auto reason = checkValue(value, allowed, 0)) return "slot " + std::to_string(i) + ": " + *reason;
        break;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> Interface::checkValue(const Value& value, const ClassSet& allowed,
                                                 std::size_t depth) const {
  if (depth > kMaximumNestingDepth) return "nesting too deep";
  // Only a whole slot may be nil; a nil element, user info value or object field ends up here and
  // is refused.
  if (value.isNil()) return "nil inside a collection";
  const std::string_view name = classNameView(value);
  if (!allowed.count(name)) return "class " + std::string(name) + " is not allowed";
  if (const auto* a = value.as<Array>()) {
    for (const auto& element : *a) {
      if (auto reason = checkValue(element, allowed, depth + 1)) return reason;
    }
  } else if (const auto* d = value.as<Dictionary>()) {
    for (const auto& [k, v] : *d) {
      if (auto reason = checkValue(k, allowed, depth + 1)) return reason;
      if (auto reason = checkValue(v, allowed, depth + 1)) return reason;
    }
  } else if (const auto* e = value.asError()) {
    // The user info of an error decodes against the error's own default classes plus the slot's.
    ClassSet userInfoClasses = defaultClasses("NSError");
    // The wider set holds for everything below the error: a slot allowing only NSError still
    // accepts an NSString in its user info.
    userInfoClasses.insert(allowed.begin(), allowed.end());
    userInfoClasses.insert("NSURL");
    for (const auto& [k, v] : e->userInfo) {
      if (!k.as<std::string>()) return "error user info key is not text";
      if (auto reason = checkValue(v, userInfoClasses, depth + 1)) return reason;
    }
  } else if (const auto* o = value.asObject()) {
    auto it = secureCodedClasses_.find(o->className);
    if (it == secureCodedClasses_.end()) return "class " + o->className + " is not a registered secure-coded class";
    if (!o->requiresSecureCoding) return "class " + o->className + " was archived without secure coding";
    for (const auto& [k, v] : o->fields) {
      // Fields are held to the slot's set, not to one of their own: with the default set of a
      // secure-coded class, a text field is refused as "class NSString is not allowed".
      if (auto reason = checkValue(v, allowed, depth + 1)) return "field " + k + ": " + *reason;
    }
    // Runs last, so the class's check sees only objects whose fields have already passed.
    if (!it->second(*o)) return "class " + o->className + " refused to decode";
  }
  return std::nullopt;
}

}  // namespace quillet::platform::xpc
