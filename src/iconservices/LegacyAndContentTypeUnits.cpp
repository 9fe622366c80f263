// Store units for the legacy restore authorization and for content-type icons.
#include <cmath>
#include <cstdio>
#include <type_traits>
#include <variant>

#include "iconservices/BridgeInternal.h"
#include "platform/StoreUnitSlotFields.h"

namespace quillet::iconservices::detail {
namespace {


// Renders replacement store units for two kinds of request and returns them keyed by cache entry
// UUID. For a legacy restore, the caller names the slots: each is read strictly, matched against
// the sizes IconServices advertises and then rendered, and the application's identity is compared
// again at the end. For a content type, the slots come from the type's own icon, one per
// descriptor. Both paths keep a running byte total across their units and return either a complete
// set or an error, and an exception raised by the object runtime becomes an error value.
std::string slotName(const PixelSize& pixels, double scale) {
  char text[96];
  // Pixels of 64 by 64 at scale 2 give "64x64@2". The scale prints without decimals, so 1.5 would
  // read as 2; a caller must have ruled out fractional scales before it compares names.
  std::snprintf(text, sizeof text, "%ldx%ld@%.0f", static_cast<long>(pixels.width), static_cast<long>(pixels.height), scale);
  return text;
}

}  // namespace

// Walks the field list twice, first for the presence of each key and then for the type of each
// value. The object's size must equal the field count and each listed key must be there, which
// together rule out extra keys as well as missing ones.
std::variant<LegacyRestoreSlot, LegacyRestoreSlotFault> readLegacyRestoreSlot(const nlohmann::json& slot) {
  LegacyRestoreSlot read;
  bool complete = slot.is_object() && slot.size() == platform::storeUnitSlotFieldCount<LegacyRestoreSlot>();
  platform::describeStoreUnitSlotFields(read, [&](const char* key, auto&) {
    complete = complete && slot.contains(key);
  });
  // Has to come before the second pass: indexing a const JSON object with a key it lacks is
  // undefined behaviour.
  if (!complete) return LegacyRestoreSlotFault::schema;
  bool valid = true;
  platform::describeStoreUnitSlotFields(read, [&](const char* key, auto& member) {
    const nlohmann::json& value = slot[key];
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
      // Converts only after the type test, because get throws on a value of another type. A
      // mismatch leaves the member at its default and the walk goes on; the fault is returned
      // after it.
      if (value.is_string()) member = value.get<std::string>();
      valid = valid && value.is_string();
    } else {
      // A JSON number that is not a boolean.
      if (value.is_number()) member = value.get<double>();
      valid = valid && value.is_number();
    }
  });
  if (!valid) return LegacyRestoreSlotFault::values;
  return read;
}

// The content-type insertion loop.
std::optional<platform::Error> storeUnitsForTypeIcons(const std::vector<Id>& icons, const std::vector<Id>& descriptors,
                                                      const BridgeImage& image,
                                                      const std::shared_ptr<objc::Class>& imageClass,
                                                      const std::shared_ptr<objc::Class>& storeUnitClass,
                                                      StoreUnitRequest& request, std::uint64_t& total) {
  // Fills request and total in place. A failure can come after some units were already inserted,
  // so a caller must discard the request when an error is returned.
  if (icons.empty() || descriptors.empty())
    return bridgeError(2, "IconServices did not provide a complete icon target and descriptor set.");
  Id descriptorArray = runtime()->array(descriptors);
  for (const Id& icon : icons) {
    if (!icon || !hasImageFamilyInterface(icon->isa()))
      return bridgeError(1, "IconServices returned an icon object with an incompatible runtime interface.");
    // One call covers all descriptors of this icon and runs before the loop asks for the first
    // slot.
    send(icon, "prepareImagesForImageDescriptors:", {descriptorArray});
    for (const Id& descriptor : descriptors) {
      platform::Error error;
      auto slot = imageSlotForDescriptor(icon, descriptor, &error);
      if (!slot) return error;
      auto bytes = renderStoreUnitData(image, imageClass, storeUnitClass, slot->logicalWidth, slot->logicalHeight,
                                       slot->scale, &error);
      if (!bytes) return error;
      // total is shared by all icons and descriptors of the request, so it accumulates over the
      // whole call and not per icon.
      if (auto failure = insertStoreUnit(request, total, slot->uuid, std::move(*bytes), InsertionMessages::contentType))
        return failure;
    }
  }
  return std::nullopt;
}

}  // namespace quillet::iconservices::detail

namespace quillet::iconservices {
using namespace detail;

// Resolves the application before rendering and binds it again afterwards, so units are returned
// only if the identities seen at the start still hold at the end.
std::optional<StoreUnitRequest> KavroIconServicesBridge::replacementStoreUnitsForLegacyRestoreAuthorizationForImage(
    const BridgeImage* image, const std::string& bundleIdentifier, const nlohmann::json& slots, platform::Error* error) {
  KavroOwnershipProofScope scope;
  if (failIfIndexWasReset(error)) return std::nullopt;
  auto fail = [&](std::int64_t code, const char* message) -> std::optional<StoreUnitRequest> {
    store(error, bridgeError(code, message));
    return std::nullopt;
  };
  try {
    if (!isAvailable() || !isUsableImage(image) || !isAcceptableBundleIdentifier(bundleIdentifier) ||
        !slots.is_array() || slots.empty() || slots.size() > 64)
      return fail(2, "The legacy restore authorization request is invalid.");
    auto path = iconServicesStoreDirectoryPath();
    // The path is standardized first, so only the location itself counts and not its spelling.
    if (!path || standardizedPath(*path) != kExpectedStoreDirectory)
      return fail(1, "Quillet could not verify this macOS build's IconServices store location.");
    auto descriptors = icnsImageDescriptors();
    if (!descriptors || descriptors->empty() || descriptors->size() > 64)
      return fail(1, "IconServices returned an unsupported descriptor collection.");
    // The slot names IconServices advertises right now. Descriptors with equal pixels and scale
    // collapse into one entry, since only membership matters below.
    std::set<std::string> advertised;
    for (const Id& descriptor : *descriptors) {
      auto geometry = descriptorGeometry(descriptor);
      if (!geometry) return fail(1, "IconServices returned an incompatible image descriptor.");
      auto pixels = canonicalSlotPixelSize(geometry->width, geometry->height, geometry->scale);
      if (!pixels) return fail(1, "IconServices returned an unsupported image descriptor.");
      advertised.insert(slotName(*pixels, geometry->scale));
    }

    platform::Error resolutionError;
    auto targets = resolveApplicationTargets({bundleIdentifier}, false, &resolutionError);
    if (!targets) {
      store(error, resolutionError);
      return std::nullopt;
    }
    // Exactly one entry in each list makes the target unambiguous and is what allows the front()
    // calls after the loop.
    if (targets->applicationURLs.size() != 1 || targets->bundleIdentifierIcons.size() != 1 ||
        targets->iconIdentities.size() != 1 || targets->urlIconIdentities.size() != 1 || targets->databaseIdentity.empty())
      return fail(2, "IconServices did not resolve the legacy target to one registered application.");

    auto imageClass = classNamed("IFImage");
    auto storeUnitClass = classNamed("ISStoreUnit");
    // Prepared once, ahead of the loop, and reused for each slot.
    const BridgeImage prepared = preparedForRendering(*image);
    StoreUnitRequest result;
    std::uint64_t total = 0;
    for (const auto& element : slots) {
      const auto read = readLegacyRestoreSlot(element);
      if (const auto* fault = std::get_if<LegacyRestoreSlotFault>(&read)) {
        return fail(2, *fault == LegacyRestoreSlotFault::schema ? "A legacy restore slot has an invalid schema."
                                                                : "A legacy restore slot contains invalid values.");
      }
      const auto& slot = std::get<LegacyRestoreSlot>(read);
      const std::string& uuid = slot.uuid;
      auto parsed = objc::parseUUID(uuid);
      // Parsing and printing again yields the canonical spelling. Lower-case text may parse but
      // prints in upper case, so it differs from the input and is refused; text that does not
      // parse leaves this empty.
      const std::string printed = parsed ? objc::UUIDObject(nullptr, *parsed).uuidString() : "";
      auto pixels = canonicalSlotPixelSize(slot.logicalWidth, slot.logicalHeight, slot.scale);
      // The scale tests stand before slotName on purpose: a scale of 1.5 is refused here and never
      // gets rounded into the name of an advertised slot. Infinity equals its own truncation, so
      // it needs the separate finite test. A UUID that already has a unit is a duplicate and is
      // refused too.
      if (printed.empty() || printed != uuid || result.count(uuid) || !std::isfinite(slot.scale) ||
          std::trunc(slot.scale) != slot.scale || !pixels || !advertised.count(slotName(*pixels, slot.scale)))
        return fail(2, "A legacy restore slot is not a canonical IconServices image slot.");
      platform::Error renderError;
      auto bytes = renderStoreUnitData(prepared, imageClass, storeUnitClass, slot.logicalWidth, slot.logicalHeight,
                                       slot.scale, &renderError);
      if (!bytes) {
        store(error, renderError);
        return std::nullopt;
      }
      // Tested before the unit is added, so a total exactly at the limit still passes and one byte
      // more fails.
      if (bytes->empty() || total + bytes->size() > kMaximumRequestBytes)
        return fail(4, "The legacy restore authorization exceeds the cache request limit.");
      total += bytes->size();
      result[uuid] = std::move(*bytes);
    }
    if (result.size() != slots.size()) return fail(2, "Quillet could not render every legacy restore slot.");

    // Rendering takes time in which the application can be replaced or registered anew. The
    // binding is therefore read afresh and must show the same database and icon identity as the
    // targets resolved before the loop.
    auto binding = identifierIconBindsToApplication(targets->bundleIdentifierIcons.front(), classNamed("LSApplicationRecord"),
                                                    targets->applicationURLs.front(), targets->bundleIdentifiers.front());
    if (!binding || binding->databaseIdentity != targets->databaseIdentity ||
        binding->iconIdentity != targets->iconIdentities.front())
      return fail(1, "The application identity changed while Quillet rendered legacy restore proof.");
    return result;
  } catch (const objc::RaisedException& exception) {
    store(error, rejectedError(exception, "IconServices rejected the legacy restore proof: ",
                               "IconServices rejected the legacy restore proof."));
    return std::nullopt;
  }
}

// Checks the input, the runtime and the store location before it creates a type icon, then has
// storeUnitsForTypeIcons render one unit per descriptor of that single icon.
std::optional<StoreUnitRequest> KavroIconServicesBridge::replacementStoreUnitsForImageContentTypeIdentifier(
    const BridgeImage* image, const std::string& contentTypeIdentifier, platform::Error* error) {
  KavroOwnershipProofScope scope;
  if (failIfIndexWasReset(error)) return std::nullopt;
  try {
    // Counted in UTF-16 units, not bytes: a character outside the basic plane counts as two
    // although it takes four bytes in UTF-8.
    const std::size_t length = utf16Length(contentTypeIdentifier);
    if (!isUsableImage(image) || length < 1 || length > 255) {
      store(error, bridgeError(2, "The icon image or content type is invalid."));
      return std::nullopt;
    }
    if (!isAvailable()) {
      store(error, bridgeError(1, "This macOS version does not expose the required IconServices runtime."));
      return std::nullopt;
    }
    if (auto gate = storeLocationGateError()) {
      store(error, *gate);
      return std::nullopt;
    }
    auto typeIconClass = classNamed("ISTypeIcon");
    // The initializer's signature is confirmed before newInstance sends it below.
    if (!methodMatchesSignature(typeIconClass, "initWithType:", false, "@", 1, {"@"})) {
      store(error, bridgeError(1, "This macOS version does not expose IconServices type icons."));
      return std::nullopt;
    }
    auto descriptors = renderableIcnsImageDescriptors(error);
    if (!descriptors) return std::nullopt;
    Id icon = newInstance(typeIconClass, "initWithType:", runtime()->string(contentTypeIdentifier));
    if (!icon) {
      store(error, bridgeError(2, "IconServices could not resolve an icon for this content type."));
      return std::nullopt;
    }
    StoreUnitRequest result;
    std::uint64_t total = 0;
    // On failure the partly filled result is dropped with this frame, so the caller sees only the
    // error.
    if (auto failure = storeUnitsForTypeIcons({icon}, *descriptors, preparedForRendering(*image), classNamed("IFImage"),
                                              classNamed("ISStoreUnit"), result, total)) {
      store(error, *failure);
      return std::nullopt;
    }
    if (result.empty()) {
      store(error, bridgeError(2, "No cache identities were found for this content type."));
      return std::nullopt;
    }
    return result;
  } catch (const objc::RaisedException& exception) {
    store(error, rejectedError(exception, "IconServices rejected the request: ", "IconServices rejected the request."));
    return std::nullopt;
  }
}

}  // namespace quillet::iconservices
