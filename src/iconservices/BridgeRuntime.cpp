// Framework access, checked dispatch, the shared validators and errors, and the health and maintenance
// operations of the bridge.
#include <chrono>
#include <cmath>
#include <thread>

#include "iconservices/BridgeInternal.h"
#include "platform/iconservices/SimulatedIconServices.h"

namespace quillet::iconservices::detail {
namespace fs = std::filesystem;

namespace {

// Guards the two flags below. loadPrivateFrameworks holds it while the images open, so a second
// thread waits for the outcome instead of reading a half-finished one.
std::mutex frameworksMutex;
// Records that opening was tried, not that it worked; frameworksLoaded holds the result.
bool frameworksOpened = false;
bool frameworksLoaded = false;
// Once set, it stays set until resetIndexResetFlag clears it. It is atomic because it is read
// without a lock.
std::atomic<bool> indexResetFlag{false};

// Guards both test hooks below. An empty function means the system clock or the real sleep is
// used.
std::mutex clockMutex;
std::function<double()> clockOverride;
std::function<void()> pauseOverride;

constexpr int kOpenFlags = 5;  // lazy binding, local symbol scope

// Drops leading Objective-C qualifiers such as const, in, out and oneway, so "r^{CGImage=}"
// compares as "^{CGImage=}". It stops at the first other character, so qualifiers deeper in the
// encoding stay.
std::string_view skipQualifiers(std::string_view encoding) {
  while (!encoding.empty() && std::string_view("rnNoORV").find(encoding.front()) != std::string_view::npos)
    encoding.remove_prefix(1);
  return encoding;
}

}  // namespace

std::shared_ptr<objc::Runtime> runtime() { return objc::Runtime::shared(); }

std::shared_ptr<objc::Class> classNamed(std::string_view name) { return runtime()->lookUpClass(name); }

// Compares by calling shape rather than by text, so harmless differences in encodings between
// macOS builds still match. The expected encoding picks the rule; kinds without a rule of their
// own, such as "d" or "v", need equal text.
bool typeEncodingsMatch(std::string_view actual, std::string_view expected) {
  actual = skipQualifiers(actual);
  expected = skipQualifiers(expected);
  // An encoding that is empty, or holds nothing but qualifiers, matches nothing, and front() below
  // needs at least one character.
  if (actual.empty() || expected.empty()) return false;
  switch (expected.front()) {
    case '@': return actual.front() == '@';
    // BOOL is encoded as "B" on arm64 and as "c" on Intel Macs, so either one satisfies the other.
    case 'B':
    case 'c':
      if (actual.front() == 'B' || actual.front() == 'c') return true;
      return actual == expected;
    // What is pointed to is not compared: an expected "^@" accepts any pointer.
    case '^': return actual.front() == '^';
    // Structs match on size and alignment, so their names and field names don't matter.
    // "{CGSize=dd}" takes 16 bytes aligned to 8, so another struct of two doubles passes and one
    // of two floats (8 bytes aligned to 4) fails. An encoding that can't be measured is a
    // mismatch.
    case '{': {
      if (actual.front() != '{') return false;
      auto a = objc::sizeAndAlignment(actual);
      auto e = objc::sizeAndAlignment(expected);
      return a && e && *a == *e;
    }
    default: return actual == expected;
  }
}

// The gate in front of dynamic dispatch: a missing class, a missing method or a different shape
// all give false, so callers can refuse before a message is sent with the wrong types.
bool methodMatchesSignature(const std::shared_ptr<objc::Class>& cls, std::string_view selector, bool classMethod,
                            std::string_view returnEncoding, std::size_t argumentCount,
                            const std::vector<std::string_view>& argumentEncodings) {
  if (!cls || selector.empty()) return false;
  const objc::Method* method = classMethod ? cls->classMethod(selector) : cls->instanceMethod(selector);
  if (method == nullptr) return false;
  // Objective-C methods carry two hidden arguments, self and _cmd, so "initWithCGImage:scale:"
  // with two visible arguments must report four.
  if (method->argumentCount() != argumentCount + 2) return false;
  if (!typeEncodingsMatch(method->returnEncoding, returnEncoding)) return false;
  for (std::size_t k = 0; k < argumentCount; ++k) {
    // A list shorter than argumentCount is a mismatch, tested first so that the list is not read
    // past its end.
    if (k >= argumentEncodings.size() || !typeEncodingsMatch(method->argumentEncodings[k], argumentEncodings[k]))
      return false;
  }
  return true;
}

// Looks the selector up as an instance method of the object's class. A nil object answers nothing,
// which lets callers chain lookups without testing each step.
bool answers(const Id& object, std::string_view selector, std::string_view returnEncoding,
             const std::vector<std::string_view>& argumentEncodings) {
  if (!object) return false;
  return methodMatchesSignature(object->isa(), selector, false, returnEncoding, argumentEncodings.size(),
                                argumentEncodings);
}

// Sends without checking the signature. Callers confirm the method first through answers or
// methodMatchesSignature, or use checkedSend.
Value send(const Id& receiver, std::string_view selector, std::vector<Value> arguments) {
  return runtime()->send(receiver, selector, std::move(arguments));
}

Value sendClass(const std::shared_ptr<objc::Class>& cls, std::string_view selector, std::vector<Value> arguments) {
  if (!cls) return std::monostate{};
  return runtime()->send(cls->classObject(), selector, std::move(arguments));
}

// An empty optional means the message was not sent. A method that ran and returned nil still gives
// a filled optional, so callers must unwrap the value and test it separately.
std::optional<Value> checkedSend(const Id& object, std::string_view selector, std::string_view returnEncoding,
                                 const std::vector<std::string_view>& argumentEncodings, std::vector<Value> arguments) {
  if (!answers(object, selector, returnEncoding, argumentEncodings)) return std::nullopt;
  return send(object, selector, std::move(arguments));
}

// The counterpart of checkedSend for class methods; a null class fails the signature check and
// nothing is sent.
std::optional<Value> checkedClassSend(const std::shared_ptr<objc::Class>& cls, std::string_view selector,
                                      std::string_view returnEncoding,
                                      const std::vector<std::string_view>& argumentEncodings,
                                      std::vector<Value> arguments) {
  if (!methodMatchesSignature(cls, selector, true, returnEncoding, argumentEncodings.size(), argumentEncodings))
    return std::nullopt;
  return sendClass(cls, selector, std::move(arguments));
}

// Runs alloc and then a one-argument initialiser. Neither signature is checked here, so callers
// match the initialiser against the class first. The result can be nil when the initialiser
// declines.
Id newInstance(const std::shared_ptr<objc::Class>& cls, std::string_view initialiser, Value argument) {
  if (!cls) return nullptr;
  Id allocated = objc::idValue(sendClass(cls, "alloc"));
  if (!allocated) return nullptr;
  return objc::idValue(send(allocated, initialiser, {std::move(argument)}));
}

// NSNull is a real object, so a nil test does not catch it. A nil object gives false here, which
// is why descriptorGeometry tests for both.
bool isNull(const Id& object) { return object && object->isKindOfClassNamed("NSNull"); }

// An empty text counts as no UUID, so two missing identities can't compare as equal.
std::optional<std::string> uuidText(const Id& object) {
  auto uuid = objc::as<objc::UUIDObject>(object);
  if (!uuid) return std::nullopt;
  std::string text = uuid->uuidString();
  if (text.empty()) return std::nullopt;
  return text;
}

// Unlike uuidText, an empty string is returned as a value; only an object of another kind gives
// nothing.
std::optional<std::string> stringValue(const Id& object) {
  auto text = objc::as<objc::StringObject>(object);
  if (!text) return std::nullopt;
  return text->value;
}

std::optional<std::vector<Id>> arrayElements(const Id& object) {
  auto array = objc::as<objc::ArrayObject>(object);
  if (!array) return std::nullopt;
  return array->elements;
}

std::optional<URLValue> urlValue(const Id& object) {
  auto url = objc::as<objc::URLObject>(object);
  if (!url) return std::nullopt;
  return URLValue{url->path, url->isFileURL};
}

// Counts UTF-16 code units from UTF-8 without decoding, using each sequence's lead byte. "aé😀" is
// 7 bytes (1 + 2 + 4) and gives 1 + 1 + 2 = 4 units. The text is expected to be well-formed UTF-8,
// as continuation bytes are skipped unchecked.
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Only four-byte sequences lie above U+FFFF and need a surrogate pair, hence two units.
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return units;
}

// ---- validators ----

BridgeImage preparedForRendering(const BridgeImage& image) {
  // Only the pixel format changes. The logical width and height are carried over, so the ratio of
  // pixels to points stays the same.
  return BridgeImage(image.bitmap.convertToFormat(QImage::Format_RGBA8888_Premultiplied), image.width, image.height);
}

bool isUsableImage(const BridgeImage* image) {
  // The finite tests matter because infinity would pass the "greater than zero" tests.
  return image && image->isValid() && std::isfinite(image->width) && std::isfinite(image->height) && image->width > 0 &&
         image->height > 0;
}

// Gives the icon's own UUID as text, or nothing when the icon is nil, lacks the method or returns
// something other than a UUID. servesPlaceholderImages compares image UUIDs with it.
std::optional<std::string> iconIdentityString(const Id& icon) {
  auto identity = checkedSend(icon, "_identity", "@");
  if (!identity) return std::nullopt;
  return uuidText(objc::idValue(*identity));
}

// Both halves are required: one call prepares a whole set of descriptors, the other fetches the
// image for one of them.
bool hasImageFamilyInterface(const std::shared_ptr<objc::Class>& cls) {
  return methodMatchesSignature(cls, "prepareImagesForImageDescriptors:", false, "v", 1, {"@"}) &&
         methodMatchesSignature(cls, "imageForDescriptor:", false, "@", 1, {"@"});
}

// Once this passes, "size" and "scale" may be sent unchecked, as descriptorGeometry does.
bool hasDescriptorGeometryInterface(const std::shared_ptr<objc::Class>& cls) {
  return methodMatchesSignature(cls, "size", false, "{CGSize=dd}", 0, {}) &&
         methodMatchesSignature(cls, "scale", false, "d", 0, {});
}

// Turns a size in points and a scale into whole pixels, or refuses. 512 x 512 at scale 2 gives
// 1024 x 1024; 33.3 at scale 3 gives 99.9, which is no whole number of pixels, and is refused.
std::optional<PixelSize> canonicalSlotPixelSize(double w, double h, double s) {
  if (!std::isfinite(w) || !std::isfinite(h) || !std::isfinite(s)) return std::nullopt;
  if (!(w > 0 && w <= 1024 && h > 0 && h <= 1024)) return std::nullopt;
  if (!(s == 1 || s == 2 || s == 3)) return std::nullopt;
  const double pw = w * s;
  const double ph = h * s;
  if (!std::isfinite(pw) || !std::isfinite(ph) || !(pw > 0 && pw <= 3072 && ph > 0 && ph <= 3072)) return std::nullopt;
  const double W = std::round(pw);
  const double H = std::round(ph);
  // The tolerance absorbs floating-point error: 33.3333 at scale 3 gives 99.9999 and is taken as
  // 100.
  if (!(std::fabs(pw - W) < 0.001 && std::fabs(ph - H) < 0.001)) return std::nullopt;
  // Catches tiny sizes that round to zero yet pass the tolerance: 0.0005 is within 0.001 of 0.
  if (W < 1 || H < 1) return std::nullopt;
  const auto width = static_cast<std::int64_t>(W);
  const auto height = static_cast<std::int64_t>(H);
  // Caps the bitmap at four bytes per pixel, which is stricter than the side limits. 1024 x 1024
  // needs 4194304 bytes and passes; 1024 points at scale 2 needs 16777216 and is refused.
  if (width * height * 4 > 8388560) return std::nullopt;
  return PixelSize{width, height};
}

// Reads the raw geometry without judging its range; canonicalSlotPixelSize does that afterwards.
std::optional<DescriptorGeometry> descriptorGeometry(const Id& descriptor) {
  if (!descriptor || isNull(descriptor) || !hasDescriptorGeometryInterface(descriptor->isa())) return std::nullopt;
  auto size = objc::sizeValue(send(descriptor, "size"));
  auto scale = objc::doubleValue(send(descriptor, "scale"));
  if (!size || !scale) return std::nullopt;
  return DescriptorGeometry{size->width, size->height, *scale};
}

// Builds a comparable text from pixel sizes in the given order: 16 x 16 at scales 1 and 2 gives
// "16x16,32x32". Order and duplicates count, but scale does not survive: 16 at scale 2 and 32 at
// scale 1 both read "32x32". One unusable descriptor voids the whole signature.
std::optional<std::string> descriptorSetSignature(const std::vector<Id>& descriptors) {
  if (descriptors.empty() || descriptors.size() > 64) return std::nullopt;
  std::string signature;
  for (const Id& descriptor : descriptors) {
    auto geometry = descriptorGeometry(descriptor);
    if (!geometry) return std::nullopt;
    auto pixels = canonicalSlotPixelSize(geometry->width, geometry->height, geometry->scale);
    if (!pixels) return std::nullopt;
    if (!signature.empty()) signature += ',';
    signature += std::to_string(pixels->width) + "x" + std::to_string(pixels->height);
  }
  return signature;
}

// Accepts 1 to 255 characters with no empty component, so ".app", "com." and "com..app" all fail.
bool isAcceptableBundleIdentifier(std::string_view value) {
  if (value.empty() || value.size() > 255) return false;
  if (value.front() == '.' || value.back() == '.' || value.find("..") != std::string_view::npos) return false;
  for (char c : value) {
    // Explicit ASCII ranges keep the result independent of the locale. Slashes, spaces and the
    // bytes of non-ASCII letters are refused.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---- errors ----

platform::Error bridgeError(std::int64_t code, const std::string& message) {
  platform::Error error;
  error.domain = kIconServicesErrorDomain;
  error.code = code;
  // The message is stored both here and in description, so either way of reading the error shows
  // the same text.
  error.userInfo = nlohmann::json::object({{platform::kLocalizedDescriptionKey, message}});
  error.description = message;
  return error;
}

// Shares code 1 with ordinary failures; only the extra key in userInfo marks it, so code that
// copies or rebuilds the error must keep userInfo.
platform::Error retryableMaterializationError(const std::string& message) {
  platform::Error error = bridgeError(1, message);
  error.userInfo[kRetryableMaterializationKey] = true;
  return error;
}

// Marked by its own key, so isRetryableMaterializationError does not take it for a retryable
// error.
platform::Error identityDriftError(const std::string& message) {
  platform::Error error = bridgeError(1, message);
  error.userInfo[kIdentityDriftKey] = true;
  return error;
}

bool isRetryableMaterializationError(const platform::Error& error) {
  if (error.domain != kIconServicesErrorDomain || error.code != 1) return false;
  auto it = error.userInfo.find(kRetryableMaterializationKey);
  // The type is tested before get<bool>, which would throw on another JSON type. A key holding
  // false or a non-boolean means not retryable.
  return it != error.userInfo.end() && it->is_boolean() && it->get<bool>();
}

// Prefers the exception's reason, then its name. When both are empty the bare message is used, so
// the text never ends in a dangling prefix.
platform::Error rejectedError(const objc::RaisedException& exception, const char* prefix, const char* bare) {
  const std::string& detail = exception.reason().empty() ? exception.name() : exception.reason();
  if (detail.empty()) return bridgeError(5, bare);
  return bridgeError(5, std::string(prefix) + detail);
}

// Callers that don't want the error pass null, and it is dropped.
void store(platform::Error* destination, platform::Error error) {
  if (destination) *destination = std::move(error);
}

bool indexWasReset() { return indexResetFlag.load(std::memory_order_seq_cst); }

// A true result means the caller must stop; the error has then been filled in, if one was asked
// for.
bool failIfIndexWasReset(platform::Error* error) {
  if (!indexWasReset()) return false;
  store(error, bridgeError(1, "Quillet repaired macOS's icon cache. Quit and reopen Quillet, then apply your icons again."));
  return true;
}

// Cleans up a path by text alone, without touching the disk or resolving symbolic links.
// "/a/./b//../c/" becomes "/a/c", "a/.." becomes "." and "/.." becomes "/". An empty path stays
// empty instead of becoming ".".
std::string standardizedPath(std::string_view path) {
  if (path.empty()) return std::string(path);
  const bool absolute = path.front() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The comparison includes the end so that the last part is handled too. With no slash left, end
  // is the path's length and start moves one past it, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // ".." removes the part before it, unless that is itself a kept "..". With nothing to
      // remove, it is dropped in an absolute path and kept in a relative one, so "../x/.." gives
      // "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.emplace_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) result += '/';
    result += parts[i];
  }
  return result.empty() ? "." : result;
}

// An empty result means the location was confirmed. Failing to learn the path counts as an error
// too, so icon changes stay disabled in doubt.
std::optional<platform::Error> storeLocationGateError() {
  auto path = KavroIconServicesBridge::iconServicesStoreDirectoryPath();
  if (!path) {
    return bridgeError(1,
                       "Quillet could not verify this macOS build's IconServices store location. Icon changes are "
                       "disabled to avoid writing to an unexpected path.");
  }
  // Only the reported path is normalised, so the expected constant must already be in that form,
  // without a trailing slash.
  if (standardizedPath(*path) != kExpectedStoreDirectory) {
    return bridgeError(1, "This macOS build stores app icons at " + *path +
                              ", which Quillet has not been validated against. Icon changes are disabled here to "
                              "avoid writing to an unexpected location.");
  }
  return std::nullopt;
}

// ---- locations ----

platform::Paths paths() { return platform::Paths::fromEnvironment(); }

// Built from the expected constant, not from the path IconServices reports; storeLocationGateError
// is what compares the two.
fs::path storeDirectoryOnDisk() { return paths().resolve(kExpectedStoreDirectory); }

// Strips the configured system root from a real path. With root "/tmp/sys", "/tmp/sys/Library/x"
// becomes "/Library/x". Paths outside the root come back unchanged.
std::string macPathOf(const fs::path& real) {
  const fs::path root = paths().systemRoot().lexically_normal();
  const std::string rootText = root.string();
  const std::string text = real.string();
  // The slash test keeps a sibling such as "/tmp/sys2/x" from matching root "/tmp/sys". A root of
  // "/" needs no stripping.
  if (!rootText.empty() && rootText != "/" && text.size() > rootText.size() && text.starts_with(rootText) &&
      text[rootText.size()] == '/')
    return text.substr(rootText.size());
  return text;
}

// Nothing means the method is missing or did not return an array. An empty array comes back as an
// empty list, so callers test for that as well.
std::optional<std::vector<Id>> icnsImageDescriptors() {
  auto value = checkedClassSend(classNamed("ISImageDescriptor"), "icnsImageDescriptors", "@");
  if (!value) return std::nullopt;
  return arrayElements(objc::idValue(*value));
}

// Holds the list to 1 to 64 entries, the same range descriptorSetSignature accepts, and tells the
// two failures apart in the error.
std::optional<std::vector<Id>> renderableIcnsImageDescriptors(platform::Error* error) {
  auto descriptors = icnsImageDescriptors();
  if (!descriptors) {
    store(error, bridgeError(1, "IconServices returned an unsupported descriptor collection."));
    return std::nullopt;
  }
  if (descriptors->empty() || descriptors->size() > 64) {
    store(error, bridgeError(1, "IconServices returned an unsupported number of image descriptors."));
    return std::nullopt;
  }
  return descriptors;
}

// ---- time ----

double absoluteTimeNow() {
  {
    std::lock_guard lock(clockMutex);
    // The override runs while clockMutex is held, so it must not call absoluteTimeNow,
    // pauseBetweenPasses or either setter, which would lock the same mutex again.
    if (clockOverride) return clockOverride();
  }
  using namespace std::chrono;
  const double unix = duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
  // Converts Unix seconds to Core Foundation absolute time, whose zero lies 978307200 seconds
  // (11323 days of 86400) after the Unix epoch.
  return unix - 978307200.0;
}

// Passing null brings back the system clock.
void setClockForTesting(std::function<double()> clock) {
  std::lock_guard lock(clockMutex);
  clockOverride = std::move(clock);
}

void pauseBetweenPasses() {
  std::function<void()> pause;
  {
    std::lock_guard lock(clockMutex);
    // The hook is copied so that it runs after the lock is released. It may then block or change
    // the hooks without deadlocking, and the real sleep does not hold up other threads.
    pause = pauseOverride;
  }
  if (pause) {
    pause();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void setPauseForTesting(std::function<void()> pause) {
  std::lock_guard lock(clockMutex);
  pauseOverride = std::move(pause);
}

// Makes the next loadPrivateFrameworks call open the images again; nothing is unloaded here.
void resetFrameworks() {
  std::lock_guard lock(frameworksMutex);
  frameworksOpened = false;
  frameworksLoaded = false;
}

void resetIndexResetFlag() { indexResetFlag.store(false); }

// Does not load the frameworks itself. Until they are open the class may not be found, and the
// result is then nil.
Id defaultIconCache() {
  auto value = checkedClassSend(classNamed("ISIconCache"), "defaultIconCache", "@");
  return value ? objc::idValue(*value) : nullptr;
}

}  // namespace quillet::iconservices::detail

namespace quillet::iconservices {
using namespace detail;

bool KavroIconServicesBridge::loadPrivateFrameworks() {
  std::lock_guard lock(frameworksMutex);
  if (!frameworksOpened) {
    // Set before the attempt, so a failure is remembered and later calls return false without
    // trying again, until resetFrameworks.
    frameworksOpened = true;
    auto rt = runtime();
    const void* foundation = rt->openImage(platform::iconservices::kIconFoundationImagePath, kOpenFlags);
    const void* services = rt->openImage(platform::iconservices::kIconServicesImagePath, kOpenFlags);
    const void* types = rt->openImage(platform::iconservices::kUniformTypeIdentifiersImagePath, kOpenFlags);
    // All three images are needed; two out of three counts as not loaded.
    frameworksLoaded = foundation && services && types;
  }
  return frameworksLoaded;
}

// Checks every class and signature listed here on each call; only the framework loading is
// remembered. ISTypeIcon and ISIconCache are not covered, so code that uses them needs its own
// checks.
bool KavroIconServicesBridge::isAvailable() {
  if (!loadPrivateFrameworks()) return false;
  auto identifierIcon = classNamed("ISBundleIdentifierIcon");
  auto bundleIcon = classNamed("ISBundleIcon");
  auto descriptor = classNamed("ISImageDescriptor");
  auto image = classNamed("IFImage");
  auto unit = classNamed("ISStoreUnit");
  if (!identifierIcon || !bundleIcon || !descriptor || !image || !unit) return false;
  if (!methodMatchesSignature(identifierIcon, "initWithBundleIdentifier:", false, "@", 1, {"@"}) ||
      !hasImageFamilyInterface(identifierIcon))
    return false;
  if (!methodMatchesSignature(bundleIcon, "initWithBundleURL:", false, "@", 1, {"@"}) || !hasImageFamilyInterface(bundleIcon))
    return false;
  if (!methodMatchesSignature(descriptor, "icnsImageDescriptors", true, "@", 0, {}) ||
      !hasDescriptorGeometryInterface(descriptor))
    return false;
  // The pointer rule of typeEncodingsMatch applies to the CGImage argument, so only its being a
  // pointer is checked.
  if (!methodMatchesSignature(image, "initWithCGImage:scale:", false, "@", 2, {"^{CGImage=}", "d"}) ||
      !methodMatchesSignature(image, "bitmapData", false, "@", 0, {}) ||
      !methodMatchesSignature(image, "uuid", false, "@", 0, {}))
    return false;
  return methodMatchesSignature(unit, "isValid", false, "c", 0, {}) &&
         methodMatchesSignature(unit, "data", false, "@", 0, {}) &&
         methodMatchesSignature(unit, "storeUnitWithData:", true, "@", 1, {"@"});
}

// Follows cache, store and storeURL, each step checked, so a nil object or changed method anywhere
// gives nothing. A raised exception does the same, and storeLocationGateError reports both as an
// unverified location.
std::optional<std::string> KavroIconServicesBridge::iconServicesStoreDirectoryPath() {
  if (!loadPrivateFrameworks()) return std::nullopt;
  try {
    Id cache = defaultIconCache();
    auto store = checkedSend(cache, "store", "@");
    if (!store) return std::nullopt;
    auto url = checkedSend(objc::idValue(*store), "storeURL", "@");
    if (!url) return std::nullopt;
    auto value = urlValue(objc::idValue(*url));
    if (!value || value->path.empty()) return std::nullopt;
    return value->path;
  } catch (const objc::RaisedException&) {
    return std::nullopt;
  }
}

// Probes with Finder's icon, since Finder is part of macOS. An image whose UUID equals the icon's
// own identity counts as a placeholder. The answer is true only when every descriptor yields one
// and the cache fails to back at least one of them: with 10 descriptors, 10 placeholders and 1
// missing give true, 9 placeholders give false.
bool KavroIconServicesBridge::servesPlaceholderImages() {
  try {
    if (!isAvailable()) return false;
    auto descriptors = icnsImageDescriptors();
    if (!descriptors || descriptors->empty()) return false;
    auto iconClass = classNamed("ISBundleIdentifierIcon");
    if (!methodMatchesSignature(iconClass, "initWithBundleIdentifier:", false, "@", 1, {"@"})) return false;
    Id icon = newInstance(iconClass, "initWithBundleIdentifier:", runtime()->string("com.apple.finder"));
    auto identity = iconIdentityString(icon);
    if (!icon || !identity || !hasImageFamilyInterface(icon->isa())) return false;
    Id cache = objc::idValue(sendClass(classNamed("ISIconCache"), "defaultIconCache"));
    if (!cache || !answers(cache, "findStoreUnitForIcon:descriptor:UUID:validationToken:", "c", {"@", "@", "^@", "^@"}))
      return false;
    // Prepares the whole set in one request before the loop fetches the images one by one.
    send(icon, "prepareImagesForImageDescriptors:", {runtime()->array(*descriptors)});
    std::size_t placeholders = 0;
    std::size_t missing = 0;
    for (const Id& descriptor : *descriptors) {
      Id image = objc::idValue(send(icon, "imageForDescriptor:", {descriptor}));
      // An image that can't be identified proves nothing, so the probe ends with false.
      if (!image || !answers(image, "uuid", "@")) return false;
      auto imageUUID = uuidText(objc::idValue(send(image, "uuid")));
      if (imageUUID && *imageUUID == *identity) {
        ++placeholders;
        // Declared inside the loop so that each lookup starts from nil and can't pass off the
        // previous descriptor's UUID as its own.
        Id uuid, token;
        auto found = objc::boolValue(send(cache, "findStoreUnitForIcon:descriptor:UUID:validationToken:",
                                          {icon, descriptor, &uuid, &token}));
        auto cacheUUID = uuidText(uuid);
        // Counts as missing when the lookup fails, returns no UUID, or finds a unit with a
        // different identity.
        if (!found.value_or(false) || !cacheUUID || *cacheUUID != *identity) ++missing;
      }
    }
    return placeholders == descriptors->size() && missing >= 1;
  } catch (const objc::RaisedException&) {
    return false;
  }
}

// Best effort with no report. It prepares the same descriptors for up to two icons, one made from
// the identifier and one from the application's URL. One that can't be built is skipped, but an
// exception ends the whole call, so the second may then go unprepared.
void KavroIconServicesBridge::prewarmApplicationIconFamiliesForBundleIdentifier(
    const std::string& bundleIdentifier, const std::optional<BridgeURL>& applicationURL) {
  if (bundleIdentifier.empty() || indexWasReset() || !isAvailable()) return;
  try {
    auto descriptors = icnsImageDescriptors();
    if (!descriptors || descriptors->empty()) return;
    Id array = runtime()->array(*descriptors);
    auto identifierIcon = classNamed("ISBundleIdentifierIcon");
    if (methodMatchesSignature(identifierIcon, "initWithBundleIdentifier:", false, "@", 1, {"@"})) {
      Id icon = newInstance(identifierIcon, "initWithBundleIdentifier:", runtime()->string(bundleIdentifier));
      if (icon && hasImageFamilyInterface(icon->isa())) send(icon, "prepareImagesForImageDescriptors:", {array});
    }
    auto bundleIcon = classNamed("ISBundleIcon");
    // The URL icon is made from a plain path, so URLs that are not file URLs are left out.
    if (applicationURL && applicationURL->isFileURL &&
        methodMatchesSignature(bundleIcon, "initWithBundleURL:", false, "@", 1, {"@"})) {
      Id icon = newInstance(bundleIcon, "initWithBundleURL:", runtime()->fileURL(applicationURL->path));
      if (icon && hasImageFamilyInterface(icon->isa())) send(icon, "prepareImagesForImageDescriptors:", {array});
    }
  } catch (const objc::RaisedException&) {
  }
}

namespace {

// The unit of every descriptor of every icon, as the default cache finds them; none when any of them is not found
// (or the cache cannot be asked).
std::optional<std::set<std::string>> servedUnitsOfIcons(const std::vector<Id>& icons) {
  // With no icons the loop would produce an empty set, which would read as a successful lookup.
  if (icons.empty()) return std::nullopt;
  auto descriptors = icnsImageDescriptors();
  if (!descriptors || descriptors->empty()) return std::nullopt;
  Id cache = objc::idValue(sendClass(classNamed("ISIconCache"), "defaultIconCache"));
  if (!cache || !answers(cache, "findStoreUnitForIcon:descriptor:UUID:validationToken:", "c", {"@", "@", "^@", "^@"}))
    return std::nullopt;
  // A set, because icons and sizes may share a unit; it can hold fewer entries than there were
  // lookups.
  std::set<std::string> result;
  for (const Id& icon : icons) {
    for (const Id& descriptor : *descriptors) {
      Id uuid, token;
      auto found = objc::boolValue(send(cache, "findStoreUnitForIcon:descriptor:UUID:validationToken:",
                                        {icon, descriptor, &uuid, &token}));
      auto text = uuidText(uuid);
      if (!found.value_or(false) || !text) return std::nullopt;
      result.insert(*text);
    }
  }
  return result;
}

}  // namespace

// Builds the same two icons as the prewarm call but only looks them up in the cache, without
// preparing images. An icon that can't be built is left out, so the result covers those that
// could; if none could, there is no result.
std::optional<std::set<std::string>> KavroIconServicesBridge::servedStoreUnitUUIDsForBundleIdentifier(
    const std::string& bundleIdentifier, const std::optional<BridgeURL>& applicationURL) {
  if (bundleIdentifier.empty() || indexWasReset() || !isAvailable()) return std::nullopt;
  try {
    std::vector<Id> icons;
    auto identifierIcon = classNamed("ISBundleIdentifierIcon");
    if (methodMatchesSignature(identifierIcon, "initWithBundleIdentifier:", false, "@", 1, {"@"})) {
      Id icon = newInstance(identifierIcon, "initWithBundleIdentifier:", runtime()->string(bundleIdentifier));
      if (icon && hasImageFamilyInterface(icon->isa())) icons.push_back(icon);
    }
    auto bundleIcon = classNamed("ISBundleIcon");
    if (applicationURL && applicationURL->isFileURL &&
        methodMatchesSignature(bundleIcon, "initWithBundleURL:", false, "@", 1, {"@"})) {
      Id icon = newInstance(bundleIcon, "initWithBundleURL:", runtime()->fileURL(applicationURL->path));
      if (icon && hasImageFamilyInterface(icon->isa())) icons.push_back(icon);
    }
    return servedUnitsOfIcons(icons);
  } catch (const objc::RaisedException&) {
    return std::nullopt;
  }
}

std::optional<std::set<std::string>> KavroIconServicesBridge::servedStoreUnitUUIDsForContentTypeIdentifier(
    const std::string& contentTypeIdentifier) {
  if (contentTypeIdentifier.empty() || indexWasReset() || !isAvailable()) return std::nullopt;
  try {
    auto typeIcon = classNamed("ISTypeIcon");
    // isAvailable does not look at ISTypeIcon, so it is checked here; a missing class fails this
    // test as well.
    if (!methodMatchesSignature(typeIcon, "initWithType:", false, "@", 1, {"@"})) return std::nullopt;
    Id icon = newInstance(typeIcon, "initWithType:", runtime()->string(contentTypeIdentifier));
    if (!icon || !hasImageFamilyInterface(icon->isa())) return std::nullopt;
    return servedUnitsOfIcons({icon});
  } catch (const objc::RaisedException&) {
    return std::nullopt;
  }
}

// Asks the default cache's index to invalidate itself. True means the message was sent without an
// exception; the index is not examined afterwards.
bool KavroIconServicesBridge::reloadIconServicesIndex() {
  if (!loadPrivateFrameworks()) return false;
  try {
    Id cache = objc::idValue(sendClass(classNamed("ISIconCache"), "defaultIconCache"));
    auto index = checkedSend(cache, "storeIndex", "@");
    if (!index) return false;
    // "invalidate" returns nothing, but checkedSend still gives a filled optional once it has been
    // sent, so this tests only whether the method was there.
    if (!checkedSend(objc::idValue(*index), "invalidate", "v")) return false;
    return true;
  } catch (const objc::RaisedException&) {
    return false;
  }
}

// From here on, prewarming and the served-unit lookups return at once, and failIfIndexWasReset
// asks the user to quit and reopen.
void KavroIconServicesBridge::noteIconServicesIndexReset() { indexResetFlag.store(true, std::memory_order_seq_cst); }

bool KavroIconServicesBridge::iconServicesIndexWasReset() { return indexWasReset(); }

// Only posts the notification; it neither waits for the cache to clear nor learns whether it did.
void KavroIconServicesBridge::requestIconServicesCacheClear() {
  platform::iconservices::postDarwinNotification(platform::iconservices::kClearCacheNotificationName);
}

// Clears the state kept for the whole process, so one test can't affect the next. Framework
// loading will be tried again, and the clock and pause go back to the real ones.
void KavroIconServicesBridge::resetProcessStateForTesting() {
  resetFrameworks();
  resetIndexResetFlag();
  resetURLIconLeases();
  resetSnapshotCache();
  resetOwnershipProofControl();
  setClockForTesting(nullptr);
  setPauseForTesting(nullptr);
}

}  // namespace quillet::iconservices
