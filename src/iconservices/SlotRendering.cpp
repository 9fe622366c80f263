// Image slots, rendering the user's image into IconServices' store-unit encoding, the live header read and the
// convergence of an icon's cache entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "iconservices/BridgeInternal.h"
#include "platform/IconServicesStoreUnit.h"

namespace quillet::iconservices::detail {
namespace fs = std::filesystem;
namespace su = platform::storeunit;

namespace {

// The first word of a header must equal this for parseLiveHeader to read geometry from it; another
// value is passed over without an error.
constexpr std::uint32_t kLiveKind = 9;
// 16 MiB (16 * 1024 * 1024), inclusive: a live file of exactly this size is still accepted.
constexpr std::uint64_t kMaximumLiveFileBytes = 16777216;

struct Messages {
  const char* tooMany;
  const char* inconsistent;
  const char* tooLarge;
};

// Any kind other than application falls through to the general wording, so a new kind compiles
// without an entry here. The members point at string literals, so the result can be copied freely.
Messages messagesFor(InsertionMessages kind) {
  if (kind == InsertionMessages::application) {
    return {"IconServices generated too many application cache entries.",
            "IconServices generated inconsistent application cache entry sizes.",
            "IconServices generated an application cache request larger than the allowed limit."};
  }
  return {"IconServices generated too many cache entries.", "IconServices generated inconsistent cache entry sizes.",
          "IconServices generated a cache request larger than the allowed limit."};
}

// Parses the text and prints it again through a UUIDObject with no class, then compares. A
// spelling that parses but would print differently is refused, so one UUID has one accepted text
// and one file name.
bool isCanonicalUUIDText(std::string_view value) {
  auto parsed = objc::parseUUID(value);
  return parsed && objc::UUIDObject(nullptr, *parsed).uuidString() == value;
}

// The pointer is borrowed from the object behind the Id, so the caller must keep that Id alive
// while reading. An object that is not a DataObject gives null.
const platform::Bytes* dataBytes(const Id& object) {
  auto data = objc::as<objc::DataObject>(object);
  return data ? &data->bytes : nullptr;
}

// The lower bound is exclusive and the upper one inclusive.
bool withinUnitBounds(const platform::Bytes& bytes) {
  return bytes.size() > kMinimumUnitBytesExclusive && bytes.size() <= kMaximumUnitBytes;
}

// Builds the memo key. Seventeen significant digits tell any two different doubles apart, so slots
// share a key only when width, height and scale match exactly; 32 x 32 at scale 2 gives "32:32:2".
// Three such numbers and two colons fit well within the buffer.
std::string geometryText(double width, double height, double scale) {
  char text[128];
  std::snprintf(text, sizeof text, "%.17g:%.17g:%.17g", width, height, scale);
  return text;
}

}  // namespace

// Decides whether bytes of a given size may enter a request, without touching the request itself.
// No error is returned both when the bytes are accepted and when the held ones win, so callers
// must look at takes before storing. With 100 bytes held and a total of 500, 160 incoming bytes
// are taken and the total becomes 560; 80 incoming bytes change nothing.
std::optional<platform::Error> admitStoreUnit(std::optional<std::uint64_t> held, std::size_t entries,
                                              std::uint64_t& total, std::uint64_t incoming, InsertionMessages kind,
                                              bool* takes) {
  const Messages messages = messagesFor(kind);
  *takes = false;
  // On equal length the held bytes stay. This comes before the limits, so an entry that will not
  // be stored cannot fail them.
  if (held && *held >= incoming) return std::nullopt;
  // The entry limit concerns new UUIDs alone, since a replacement does not make the request
  // longer.
  if (!held && entries >= kMaximumRequestEntries) return bridgeError(4, messages.tooMany);
  const std::uint64_t replaced = held.value_or(0);
  // The total is unsigned, so subtracting more than it holds would wrap to a huge number.
  if (total < replaced) return bridgeError(4, messages.inconsistent);
  // The replaced bytes are taken off before comparing, so that swapping an entry is charged just
  // for its growth.
  if (total - replaced + incoming > kMaximumRequestBytes) return bridgeError(4, messages.tooLarge);
  total = total - replaced + incoming;
  *takes = true;
  return std::nullopt;
}

// Keeps total in step with the sizes stored in the request: both change together or neither does.
// On failure, or when the held entry is at least as long, the request is left as it was.
std::optional<platform::Error> insertStoreUnit(StoreUnitRequest& request, std::uint64_t& total, const std::string& uuid,
                                               platform::Bytes bytes, InsertionMessages kind) {
  auto existing = request.find(uuid);
  const std::optional<std::uint64_t> held =
      existing == request.end() ? std::nullopt : std::optional<std::uint64_t>(existing->second.size());
  bool takes = false;
  if (auto failure = admitStoreUnit(held, request.size(), total, bytes.size(), kind, &takes)) return failure;
  if (takes) request[uuid] = std::move(bytes);
  return std::nullopt;
}

// Resolves one descriptor of an icon to its image and cache UUID. Interfaces are checked before
// the messages that depend on them are sent, and the first failed check ends the work with its own
// error.
std::optional<ImageSlot> imageSlotForDescriptor(const Id& icon, const Id& descriptor, platform::Error* error) {
  if (!icon || !hasImageFamilyInterface(icon->isa())) {
    store(error, bridgeError(1, "IconServices returned an icon object with an incompatible runtime interface."));
    return std::nullopt;
  }
  auto geometry = descriptorGeometry(descriptor);
  if (!geometry) {
    store(error, bridgeError(1, "IconServices returned a descriptor with an incompatible runtime interface."));
    return std::nullopt;
  }
  // The pixel size serves here just as a validity test; the slot keeps the logical size and scale,
  // and rendering works out the pixels again.
  if (!canonicalSlotPixelSize(geometry->width, geometry->height, geometry->scale)) {
    store(error, bridgeError(1, "IconServices advertised an image descriptor with unsupported dimensions or scale."));
    return std::nullopt;
  }
  Id image = objc::idValue(send(icon, "imageForDescriptor:", {descriptor}));
  if (!image) {
    store(error, bridgeError(1, "IconServices did not resolve an image for every advertised descriptor."));
    return std::nullopt;
  }
  if (!answers(image, "uuid", "@")) {
    store(error, bridgeError(1, "IconServices returned an image with an incompatible runtime interface."));
    return std::nullopt;
  }
  auto uuid = uuidText(objc::idValue(send(image, "uuid")));
  if (!uuid) {
    store(error, bridgeError(1, "IconServices returned an image without a valid cache identity."));
    return std::nullopt;
  }
  return ImageSlot{geometry->width, geometry->height, geometry->scale, image, *uuid};
}

// Scales the image to the slot's pixel size, wraps it as a CGImage, has imageClass turn that into
// bitmap data and storeUnitClass wrap the data as a store unit, and returns the unit's bytes. Each
// object handed back by the runtime is checked before the next step uses it.
std::optional<platform::Bytes> renderStoreUnitData(const BridgeImage& image, const std::shared_ptr<objc::Class>& imageClass,
                                                   const std::shared_ptr<objc::Class>& storeUnitClass, double width,
                                                   double height, double scale, platform::Error* error) {
  auto pixels = canonicalSlotPixelSize(width, height, scale);
  if (!pixels) {
    store(error, bridgeError(2, "An IconServices image slot has unsupported dimensions or scale."));
    return std::nullopt;
  }
  // The whole image drawn into the whole W x H bitmap with high-quality interpolation, replacing what is there.
  // Already premultiplied RGBA (the entry points convert once) costs nothing here.
  QImage source = image.bitmap.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  // The aspect ratio is ignored on purpose of filling the slot: a source that is not of the slot's
  // proportions is stretched, not cropped or padded.
  QImage drawn = source.isNull() ? QImage()
                                 : source.scaled(static_cast<int>(pixels->width), static_cast<int>(pixels->height),
                                                 Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // A failed conversion or allocation shows up as a null image. The exact size matters because the
  // row and buffer lengths below are computed from pixels, not from drawn.
  if (drawn.isNull() || drawn.width() != pixels->width || drawn.height() != pixels->height) {
    store(error, bridgeError(3, "Failed to render an IconServices image slot."));
    return std::nullopt;
  }
  auto bitmap = std::make_shared<objc::CGImage>();
  bitmap->width = pixels->width;
  bitmap->height = pixels->height;
  const std::size_t rowBytes = static_cast<std::size_t>(pixels->width) * 4;
  if (static_cast<std::size_t>(drawn.bytesPerLine()) == rowBytes) {
    // Rows without padding: the drawn bitmap backs the image itself (kept alive, and never written again, by it).
    auto owner = std::make_shared<const QImage>(std::move(drawn));
    // The view is taken before owner is moved into provider, as the move leaves owner empty. The
    // pixels stay valid because provider now holds the QImage they belong to.
    bitmap->provided = platform::ByteView(owner->constBits(), rowBytes * static_cast<std::size_t>(pixels->height));
    bitmap->provider = std::move(owner);
  } else {
    // Every byte is written below: no zero-filling first.
    bitmap->rgba.reserve(rowBytes * static_cast<std::size_t>(pixels->height));
    // Copies rowBytes from each scan line and leaves out the padding, so the rows end up back to
    // back.
    for (int row = 0; row < drawn.height(); ++row)
      bitmap->rgba.insert(bitmap->rgba.end(), drawn.constScanLine(row), drawn.constScanLine(row) + rowBytes);
  }
  // Frees the pixels in the copying case before the encoding steps allocate their own buffers; in
  // the other case drawn has already been moved from.
  drawn = QImage();

  Id replacement;
  // The initializer's signature is matched before anything is allocated. On a mismatch replacement
  // stays null and the check below reports it.
  if (methodMatchesSignature(imageClass, "initWithCGImage:scale:", false, "@", 2, {"^{CGImage=}", "d"})) {
    Id allocated = objc::idValue(sendClass(imageClass, "alloc"));
    replacement = objc::idValue(send(allocated, "initWithCGImage:scale:", {objc::CGImageRef(bitmap), scale}));
  }
  bitmap.reset();  // the image keeps its own reference
  if (!replacement || !answers(replacement, "bitmapData", "@")) {
    store(error, bridgeError(1, "IconServices returned an unsupported replacement image object."));
    return std::nullopt;
  }
  Id bitmapData = objc::idValue(send(replacement, "bitmapData"));
  const platform::Bytes* bitmapBytes = dataBytes(bitmapData);
  if (!bitmapBytes || !withinUnitBounds(*bitmapBytes)) {
    store(error, bridgeError(4, "IconServices returned invalid bitmap data."));
    return std::nullopt;
  }
  auto unitValue = checkedClassSend(storeUnitClass, "storeUnitWithData:", "@", {"@"}, {bitmapData});
  Id unit = unitValue ? objc::idValue(*unitValue) : nullptr;
  // An isValid answer that cannot be read as a boolean counts as invalid.
  if (!unit || !answers(unit, "isValid", "c") || !answers(unit, "data", "@") ||
      !objc::boolValue(send(unit, "isValid")).value_or(false)) {
    store(error, bridgeError(4, "IconServices rejected a generated cache entry."));
    return std::nullopt;
  }
  Id unitData = objc::idValue(send(unit, "data"));
  const platform::Bytes* unitBytes = dataBytes(unitData);
  if (!unitBytes || !withinUnitBounds(*unitBytes)) {
    store(error, bridgeError(4, "IconServices returned invalid store-unit data."));
    return std::nullopt;
  }
  // The unit's bytes are taken over when nothing but this call still holds them (the unit, the bitmap data and the
  // replacement image let go first), and copied otherwise.
  unit.reset();
  unitValue.reset();
  bitmapData.reset();
  replacement.reset();
  // Moving the bytes out empties the data object, which is allowed just when no one else can still
  // read it. A count of two means these two local references are the last ones.
  if (auto data = objc::as<objc::DataObject>(unitData); data && data.use_count() == 2)  // `unitData` and `data`
    return std::move(data->bytes);
  // unitBytes still points into the object held by unitData, which was not reset above.
  return *unitBytes;
}

// Looks for the entry's own copy first, then for the bytes in the request under the remembered
// UUID. The pointer is borrowed: replacing or erasing that request entry, or changing the memo
// entry, ends its use. A UUID no longer in the request gives null.
const platform::Bytes* RenderMemo::find(const std::string& geometry) const {
  auto entry = entries_.find(geometry);
  if (entry == entries_.end()) return nullptr;
  if (entry->second.own) return &*entry->second.own;
  auto held = entry->second.request->find(entry->second.uuid);
  return held == entry->second.request->end() ? nullptr : &held->second;
}

// Must run before the insertion it describes, because it compares against what the request holds
// at that moment. Normally it stores a reference instead of a second copy of the bytes, so the
// request has to outlive the memo's use of it.
void RenderMemo::rememberInsertion(const std::string& geometry, const StoreUnitRequest& request,
                                   const std::string& uuid, const platform::Bytes& bytes) {
  Entry entry{&request, uuid, std::nullopt};
  // The insertion rule keeps bytes already held for the UUID that are at least as long: then these stay here.
  auto existing = request.find(uuid);
  // With 500 bytes held and 400 drawn, the request keeps the 500, which may belong to another
  // geometry. The 400 are copied here so that find still returns the right ones.
  if (existing != request.end() && existing->second.size() >= bytes.size()) entry.own = bytes;
  entries_.insert_or_assign(geometry, std::move(entry));
}

// Call before replacing a request entry. Memo entries that read through that UUID get their own
// copy of the old bytes; otherwise they would return the new bytes, drawn for a different
// geometry, after the replacement.
void RenderMemo::detach(const StoreUnitRequest& request, const std::string& uuid, std::size_t incomingSize) {
  auto held = request.find(uuid);
  // Mirrors the rule in admitStoreUnit, and the two must stay alike: if the insertion will not
  // replace anything, the references remain good.
  if (held == request.end() || held->second.size() >= incomingSize) return;  // the insertion keeps what is held
  for (auto& [geometry, entry] : entries_)
    if (!entry.own && entry.request == &request && entry.uuid == uuid) entry.own = held->second;
}

// For bytes that go into no request. The null request pointer is harmless because find returns the
// entry's own copy before looking at it.
void RenderMemo::keep(const std::string& geometry, platform::Bytes bytes) {
  entries_.insert_or_assign(geometry, Entry{nullptr, std::string(), std::move(bytes)});
}

bool isLiveStoreUnitPresent(std::string_view uuid) {
  // The text becomes part of a path, so anything but a canonical UUID is turned away before the
  // path is built.
  if (!isCanonicalUUIDText(uuid)) return false;
  const fs::path path = storeDirectoryOnDisk() / (std::string(uuid) + ".isdata");
  struct stat status {};
  // lstat looks at the name itself, so a symbolic link does not count as present even when it
  // leads to a regular file.
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Has three outcomes: an error for a header that is too short or unsupported, a default
// LiveGeometry without an error for another kind of file, and a filled one for a recognised
// layout. In the second case the caller stays with the descriptor's geometry.
std::optional<LiveGeometry> parseLiveHeader(platform::ByteView header, std::uint64_t fileSize, platform::Error* error) {
  if (header.size() < 4) {
    store(error, retryableMaterializationError("An application icon cache entry could not be read before rendering."));
    return std::nullopt;
  }
  if (su::readWord(header, 0) != kLiveKind) return LiveGeometry{};
  auto unsupported = [&]() -> std::optional<LiveGeometry> {
    store(error, bridgeError(4, "An application icon cache entry has unsupported live image geometry."));
    return std::nullopt;
  };
  // These size checks come before the reads at the later offsets, the last of which is the word at
  // 44.
  if (fileSize < su::kVersion9HeaderSize || fileSize > kMaximumLiveFileBytes || header.size() < su::kVersion9HeaderSize)
    return unsupported();
  const std::uint64_t payload = su::readWord(header, 4);
  const std::uint64_t trailing = su::readWord(header, 8);
  const std::uint32_t scaleWord = su::readWord(header, 12);
  const double logicalWidth = su::readFloat(header, 16);
  const double logicalHeight = su::readFloat(header, 20);
  const std::uint32_t layout = su::readWord(header, 40);
  const std::uint32_t parameter = su::readWord(header, 44);
  // The three parts must account for the file exactly, so a truncated file or one with extra bytes
  // is refused. The fields are held in 64 bits, which keeps the sum from wrapping.
  if (su::kVersion9HeaderSize + payload + trailing != fileSize) return unsupported();
  const double scale = static_cast<double>(scaleWord);
  auto pixels = canonicalSlotPixelSize(logicalWidth, logicalHeight, scale);
  if (!pixels) return unsupported();
  const std::uint64_t area = static_cast<std::uint64_t>(pixels->width) * static_cast<std::uint64_t>(pixels->height);
  // Four payload bytes per pixel and nothing trailing: 64 x 64 pixels have an area of 4096 and
  // need a payload of 16384.
  const bool layoutA = layout == su::kTahoeFlatWord40 && trailing == 0 && payload == area * 4 &&
                       (parameter == 0 || parameter == su::kTahoeLenientFlatWord44);
  // Eight payload bytes per pixel and at least eight trailing: the same 64 x 64 pixels need a
  // payload of 32768.
  const bool layoutB = layout == su::kTahoeLayeredWord40 && trailing >= 8 && payload == area * 8 && parameter == 0;
  if (!layoutA && !layoutB) return unsupported();
  return LiveGeometry{true, logicalWidth, logicalHeight, scale};
}

std::optional<LiveGeometry> readLiveStoreUnitGeometry(const std::string& uuid, platform::Error* error) {
  const fs::path path = storeDirectoryOnDisk() / (uuid + ".isdata");
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting on a
  // FIFO placed under that name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    store(error, retryableMaterializationError("An application icon cache entry disappeared before rendering."));
    return std::nullopt;
  }
  struct stat status {};
  // Checking the open descriptor, not the path, ties the file type and size to the same file the
  // header is read from, even if the name is replaced meanwhile.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    store(error, retryableMaterializationError("An application icon cache entry could not be read before rendering."));
    return std::nullopt;
  }
  // Large enough for the last header word used, at bytes 44 to 47.
  std::uint8_t buffer[48];
  std::size_t done = 0;
  // Short reads are continued and interrupted ones retried. End of file or another error ends the
  // loop with fewer bytes, and parseLiveHeader judges whether they suffice.
  while (done < sizeof buffer) {
    const ssize_t n = ::pread(fd, buffer + done, sizeof buffer - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return parseLiveHeader(platform::ByteView(buffer, done), static_cast<std::uint64_t>(status.st_size), error);
}

namespace {

// Runs the convergence passes of one icon's slots.
std::optional<platform::Error> converge(const Id& icon, bool primary, const Id& cache,
                                        std::vector<KavroApplicationImageSlot>& slots) {
  // The last cache UUID recorded for each slot. It starts empty, so a UUID that has to be seen
  // twice cannot be accepted in the first pass.
  std::vector<std::string> lastSeen(slots.size());
  const std::string identity = iconIdentityString(icon).value_or("");
  // All slots must agree within the same pass; one unsettled slot sends every slot round again.
  // There are at most 51 passes with 50 pauses between them.
  for (int pass = 1; pass <= 51; ++pass) {
    bool converged = true;
    for (std::size_t j = 0; j < slots.size(); ++j) {
      KavroApplicationImageSlot& slot = slots[j];
      // Declared inside the loop so that each lookup starts from null and cannot inherit the
      // previous slot's answer.
      Id uuid, token;
      const bool found = objc::boolValue(send(cache, "findStoreUnitForIcon:descriptor:UUID:validationToken:",
                                              {icon, slot.descriptor, &uuid, &token}))
                             .value_or(false);
      const std::string cacheUUID = uuidText(uuid).value_or("");
      if (primary) {
        std::string imageUUID;
        if (answers(slot.image, "uuid", "@")) imageUUID = uuidText(objc::idValue(send(slot.image, "uuid"))).value_or("");
        // The image still reports the icon's own identity while the cache names another UUID. The
        // cache's UUID is then adopted, but not before it has been seen twice and its file exists:
        // pass 1 records A, pass 2 reads A again and takes it.
        if (!identity.empty() && imageUUID == identity && found && !cacheUUID.empty() && cacheUUID != identity) {
          if (cacheUUID == lastSeen[j]) {
            if (isLiveStoreUnitPresent(cacheUUID)) {
              slot.uuid = cacheUUID;
            } else {
              converged = false;
            }
          } else {
            lastSeen[j] = cacheUUID;
            converged = false;
          }
          continue;
        }
        if (!found) {
          converged = false;
          continue;
        }
        // Otherwise the image, the cache and the slot must all name the same UUID, and its file
        // must be present.
        if (imageUUID != slot.uuid || cacheUUID != slot.uuid || !isLiveStoreUnitPresent(slot.uuid)) converged = false;
      } else {
        // For icons that are not primary the image's UUID is not consulted: the cache has to give
        // the same UUID in two successive passes, with its file present.
        if (found && !cacheUUID.empty() && cacheUUID == lastSeen[j]) {
          if (isLiveStoreUnitPresent(cacheUUID)) {
            slot.uuid = cacheUUID;
          } else {
            converged = false;
          }
        } else {
          lastSeen[j] = cacheUUID;
          converged = false;
        }
      }
    }
    if (converged) return std::nullopt;
    if (pass < 51) pauseBetweenPasses();
  }
  return retryableMaterializationError("IconServices did not converge on one complete application cache identity.");
}

}  // namespace

// For each icon, resolves the slots, lets their UUIDs converge, then renders bytes for each slot
// into the request, or just counts them when the UUID is in kept. The first primaryCount icons
// follow the stricter primary rules of converge. total and leases are written on success alone,
// while request is filled along the way.
std::optional<platform::Error> buildApplicationCacheLeases(const std::vector<Id>& icons, std::size_t primaryCount,
                                                           const std::vector<Id>& descriptors, const Id& iconCache,
                                                           const BridgeImage& image,
                                                           const std::shared_ptr<objc::Class>& imageClass,
                                                           const std::shared_ptr<objc::Class>& storeUnitClass,
                                                           StoreUnitRequest& request, std::uint64_t& total,
                                                           std::vector<KavroApplicationCacheLease>& leases,
                                                           RenderMemo* memo, const StoreUnitRequest* kept) {
  if (icons.empty() || descriptors.empty() || !iconCache)
    return bridgeError(2, "IconServices did not provide a complete application cache target.");
  std::uint64_t running = total;
  std::vector<KavroApplicationCacheLease> built;
  RenderMemo ownMemo;
  // A memo passed in carries drawings over from one call to the next; without one, reuse ends with
  // this call.
  RenderMemo& renderMemo = memo ? *memo : ownMemo;
  // The sizes of the slots counted under the caller's kept UUIDs, as the request would hold them.
  std::map<std::string, std::uint64_t> counted;
  Id descriptorArray = runtime()->array(descriptors);
  for (std::size_t i = 0; i < icons.size(); ++i) {
    const Id& icon = icons[i];
    if (!icon || descriptors.size() > 64 || !hasImageFamilyInterface(icon->isa()) ||
        !answers(iconCache, "findStoreUnitForIcon:descriptor:UUID:validationToken:", "c", {"@", "@", "^@", "^@"}))
      return bridgeError(1, "IconServices does not expose a compatible application cache lookup.");
    send(icon, "prepareImagesForImageDescriptors:", {descriptorArray});
    std::vector<KavroApplicationImageSlot> slots;
    for (const Id& descriptor : descriptors) {
      platform::Error slotError;
      auto slot = imageSlotForDescriptor(icon, descriptor, &slotError);
      if (!slot) return slotError;
      if (!slot->image || slot->uuid.empty())
        return bridgeError(1, "IconServices did not resolve every application image descriptor.");
      slots.push_back(KavroApplicationImageSlot{descriptor, slot->image, slot->uuid, slot->logicalWidth,
                                                slot->logicalHeight, slot->scale});
    }
    // Convergence may change a slot's UUID, so it has to come before the lease is stored and
    // before the live file is read under that UUID.
    if (auto failure = converge(icon, i < primaryCount, iconCache, slots)) return failure;
    built.push_back(KavroApplicationCacheLease{icon, slots});

    for (const KavroApplicationImageSlot& slot : built.back().slots) {
      double width = slot.logicalWidth, height = slot.logicalHeight, scale = slot.scale;
      platform::Error readError;
      auto live = readLiveStoreUnitGeometry(slot.uuid, &readError);
      if (!live) return readError;
      // A recognised live header overrides the descriptor's size and scale, so the new bytes match
      // the geometry of the entry they are meant for.
      if (live->understood) {
        width = live->logicalWidth;
        height = live->logicalHeight;
        scale = live->scale;
      }
      const std::string key = geometryText(width, height, scale);
      const bool countedOnly = kept != nullptr && kept->count(slot.uuid) != 0;
      // Under a UUID whose entry the caller keeps, bytes of this size are counted as the request would hold them.
      const auto count = [&](std::uint64_t size) -> std::optional<platform::Error> {
        const auto held = counted.find(slot.uuid);
        bool takes = false;
        // Counted entries share the entry and byte limits with those in the request. If 300 bytes
        // are counted for a UUID and 500 arrive, running grows by 200.
        if (auto failure = admitStoreUnit(held == counted.end() ? std::nullopt : std::optional<std::uint64_t>(held->second),
                                          request.size() + counted.size(), running, size,
                                          InsertionMessages::application, &takes))
          return failure;
        if (takes) counted[slot.uuid] = size;
        return std::nullopt;
      };
      const platform::Bytes* remembered = renderMemo.find(key);
      if (countedOnly && remembered) {
        // Bytes drawn before for this geometry: only their size counts.
        if (auto failure = count(remembered->size())) return failure;
        continue;
      }
      platform::Bytes bytes;
      bool drawn = false;
      if (remembered) {
        // A copy is needed: remembered may point into the request, whose entry can be replaced
        // further down.
        bytes = *remembered;  // another slot of the same geometry, of this icon or an earlier one
      } else {
        platform::Error renderError;
        renderError.code = 0;
        auto rendered = renderStoreUnitData(image, imageClass, storeUnitClass, width, height, scale, &renderError);
        if (!rendered) {
          // An empty domain means that the renderer filled in no error, so a general one is
          // returned.
          if (!renderError.domain.empty()) return renderError;
          return bridgeError(3, "Failed to render an application IconServices image slot.");
        }
        bytes = std::move(*rendered);
        drawn = true;
      }
      if (countedOnly) {
        if (auto failure = count(bytes.size())) return failure;
        // These bytes do not enter the request, so the memo has to own them for later slots of the
        // same geometry.
        renderMemo.keep(key, std::move(bytes));
        continue;
      }
      const auto existing = request.find(slot.uuid);
      bool takes = false;
      if (auto failure = admitStoreUnit(existing == request.end() ? std::nullopt
                                                                  : std::optional<std::uint64_t>(existing->second.size()),
                                        request.size() + counted.size(), running, bytes.size(),
                                        InsertionMessages::application, &takes))
        return failure;
      // The order of these three steps matters. Detaching after remembering would also match the
      // new memo entry and give it the old bytes, and remembering must precede the insertion,
      // which changes the held entry and moves the bytes away.
      if (takes) renderMemo.detach(request, slot.uuid, bytes.size());
      if (drawn) renderMemo.rememberInsertion(key, request, slot.uuid, bytes);
      if (takes) request[slot.uuid] = std::move(bytes);
    }
  }
  // Files may have vanished while later slots were being rendered, so each UUID is checked once
  // more, including those the request held before this call.
  for (const auto& [uuid, bytes] : request) {
    if (!isLiveStoreUnitPresent(uuid))
      return retryableMaterializationError("An application icon cache entry disappeared before it could be installed.");
  }
  for (const auto& [uuid, size] : counted) {
    if (!isLiveStoreUnitPresent(uuid))
      return retryableMaterializationError("An application icon cache entry disappeared before it could be installed.");
  }
  total = running;
  leases = built;
  return std::nullopt;
}

}  // namespace quillet::iconservices::detail
