/*
 * Keeps the state of a simulated icon service in one JSON file that several processes share. Each
 * record type lists its fields once in a describeFields overload; encodeState and decodeState both
 * walk those lists, so the two directions cannot drift apart in their keys. StateFile::read takes
 * no lock and sorts what it finds into loaded, damaged or neither. StateFile::update takes the
 * writers' lock, reads, applies the caller's change or rebuilds, and publishes a new file by
 * rename. Identities and unit UUIDs are derived from the seed in the state, so the same seed and
 * names give the same UUIDs again.
 */
#include "platform/iconservices/SimulatedIconServicesState.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"
#include "platform/KeepAside.h"
#include "platform/UniqueFd.h"
#include "platform/iconservices/ObjectRuntime.h"

namespace quillet::platform::iconservices {
namespace fs = std::filesystem;
using nlohmann::json;

// ServiceState::fresh declares a type for each entry. Each identifier here also has a file in
// coreTypeIconFile; one added only here would get an empty file name there.
const std::vector<std::string>& wellKnownTypeIdentifiers() {
  static const std::vector<std::string> types = {
      "public.folder", "public.item",  "public.data",        "public.content",
      "com.apple.application-bundle", "public.image", "public.png", "public.jpeg",
      "com.compuserve.gif", "public.tiff", "public.heic", "com.adobe.pdf",
      "public.presentation", "org.openxmlformats.presentationml.presentation", "public.plain-text", "public.rtf",
      "public.zip-archive", "public.movie", "public.audio"};
  return types;
}

// An identifier outside the table gives an empty string, not a generic icon, so the caller has to
// handle that case.
std::string coreTypeIconFile(const std::string& typeIdentifier) {
  static const std::map<std::string, std::string> files = {
      {"public.folder", "GenericFolderIcon.icns"},
      {"public.item", "GenericDocumentIcon.icns"},
      {"public.data", "GenericDocumentIcon.icns"},
      {"public.content", "GenericDocumentIcon.icns"},
      {"com.apple.application-bundle", "GenericApplicationIcon.icns"},
      {"public.image", "ImageDocumentIcon.icns"},
      {"public.png", "PNGDocumentIcon.icns"},
      {"public.jpeg", "JPEGDocumentIcon.icns"},
      {"com.compuserve.gif", "GIFDocumentIcon.icns"},
      {"public.tiff", "TIFFDocumentIcon.icns"},
      {"public.heic", "HEICDocumentIcon.icns"},
      {"com.adobe.pdf", "PDFDocumentIcon.icns"},
      {"public.presentation", "PresentationDocumentIcon.icns"},
      {"org.openxmlformats.presentationml.presentation", "PowerPointDocumentIcon.icns"},
      {"public.plain-text", "PlainTextDocumentIcon.icns"},
      {"public.rtf", "RichTextDocumentIcon.icns"},
      {"public.zip-archive", "ZipArchiveIcon.icns"},
      {"public.movie", "MovieDocumentIcon.icns"},
      {"public.audio", "AudioDocumentIcon.icns"}};
  auto found = files.find(typeIdentifier);
  return found == files.end() ? std::string() : found->second;
}

// Ten descriptors, each point size at scale 1 and then at scale 2: 16@1, 16@2, 32@1 and so on up
// to 512@2.
std::vector<DescriptorSpec> icnsDescriptors() {
  std::vector<DescriptorSpec> descriptors;
  for (double points : {16.0, 32.0, 128.0, 256.0, 512.0})
    for (double scale : {1.0, 2.0}) descriptors.push_back(DescriptorSpec{points, points, scale});
  return descriptors;
}

// The name holds pixels, not points: 16 points at scale 2 gives "32x32@2", while 32 points at
// scale 1 gives "32x32@1". The scale suffix is what keeps these two apart. The buffer holds two
// 64-bit numbers and a %g value with room to spare.
std::string slotNameOf(const DescriptorSpec& d) {
  char text[96];
  std::snprintf(text, sizeof text, "%lldx%lld@%g", static_cast<long long>(std::llround(d.width * d.scale)),
                static_cast<long long>(std::llround(d.height * d.scale)), d.scale);
  return text;
}

namespace {

std::array<std::uint8_t, 16> randomUUIDBytes() {
  auto parsed = objc::parseUUID(makeUUIDString());
  if (!parsed) throw std::runtime_error("cannot make a UUID");
  return *parsed;
}

// A version-4-shaped UUID from the digest of the seed and the parts.
std::string derivedUUID(const std::array<std::uint8_t, 16>& seed, std::string_view kind, const std::string& a,
                        const std::string& b = {}) {
  // The zero bytes mark where each part ends, so "ab" with "c" and "a" with "bc" give different
  // digests. Changing the order or the separators changes each UUID derived from an existing seed.
  std::string material(kind);
  material.push_back('\0');
  material.append(reinterpret_cast<const char*>(seed.data()), seed.size());
  material.push_back('\0');
  material += a;
  material.push_back('\0');
  material += b;
  const Sha256Digest digest = sha256(std::string_view(material));
  std::array<std::uint8_t, 16> bytes{};
  // Only the first 16 of the digest's bytes are used.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = digest[i];
  // The high half of byte 6 becomes 4 and the top two bits of byte 8 become binary 10, as a
  // version 4 UUID requires: 0xC7 turns into 0x47 in byte 6 and into 0x87 in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return platform::uuidStringFromBytes(bytes);
}

// Throws for a text that does not parse as a UUID; a value that is not a text already fails in get
// with the JSON library's own exception.
std::array<std::uint8_t, 16> uuidBytes(const json& value) {
  auto parsed = objc::parseUUID(value.get<std::string>());
  if (!parsed) throw std::runtime_error("not a UUID");
  return *parsed;
}

// These names are part of the file format and recordKind is their inverse, so a new kind needs an
// entry in both. The return after the switch covers a value outside the enumerators.
const char* recordText(RecordKind kind) {
  switch (kind) {
    case RecordKind::application: return "application";
    case RecordKind::claim: return "claim";
    case RecordKind::declaredType: return "declaredType";
    case RecordKind::none: return "none";
  }
  return "none";
}
// An unknown name throws instead of falling back to none. The whole document is then refused, and
// StateFile::read reports it as damaged.
RecordKind recordKind(const std::string& text) {
  if (text == "application") return RecordKind::application;
  if (text == "claim") return RecordKind::claim;
  if (text == "declaredType") return RecordKind::declaredType;
  if (text == "none") return RecordKind::none;
  throw std::runtime_error("unknown record kind");
}
// Paired with providerInterface in the same way: a name written here must be accepted there, or
// the next read refuses the file.
const char* interfaceText(ProviderInterface interface) {
  switch (interface) {
    case ProviderInterface::newer: return "newer";
    case ProviderInterface::older: return "older";
    case ProviderInterface::newerWithoutBadge: return "newerWithoutBadge";
  }
  return "newer";
}
ProviderInterface providerInterface(const std::string& text) {
  if (text == "newer") return ProviderInterface::newer;
  if (text == "older") return ProviderInterface::older;
  if (text == "newerWithoutBadge") return ProviderInterface::newerWithoutBadge;
  throw std::runtime_error("unknown provider interface");
}

// ---- the state file's fields ----
//
// Every record of the state file lists its fields once, in the order its reader checks them; the writer
// (documentOf) and the reader (readRecord) both walk that list. The file is read with the document library's own
// conversions (at, get, value), whose failure texts are the state file's, and its counters by the record
// reader's number rule. A field is written and read by its member's type:
//   text, flag, real, a list or a dictionary of texts: the value as it stands (a path as its text);
//   an integer: the record reader's integer of the member's type;
//   a record: an object; a list of records: an array of objects; a dictionary of records: an object of objects;
//   an optional: written when present, read when the key is there (null is then of the wrong type);
//   the seed and the database: UUID texts; a record kind and a provider interface: their names.
// and by the form its third argument names:

// Written only when not empty; a missing key reads as empty.
struct LeftOutWhenEmpty {};
// Always written; a missing key reads as `value`.
template <class V>
struct WhenMissing {
  // V must be exactly the member's type. readRecord looks for WhenMissing<M>, and with another V
  // the field would fall through to the branches that require the key.
  V value;
};
// An optional written as null when absent; the key must be there.
struct NullWhenAbsent {};
// The applications: an array of their records, held by their bundle identifiers.
struct ListByBundleIdentifier {};
// The mark of the format: written as kStateFormat; a document whose "format" is another text, or missing, is no
// state of this format.
struct FormatMark {};

// Self is deduced as const when documentOf writes and as non-const when readRecord fills the
// record, so one list serves both. The order decides which bad field is reported first, not the
// order in the file, since nlohmann's json keeps object keys sorted.
template <platform::json::FieldsOf<DescriptorSpec> Self, class Field>
void describeFields(Self& descriptor, Field&& field) {
  field("width", descriptor.width);
  field("height", descriptor.height);
  field("scale", descriptor.scale);
  field("isNull", descriptor.isNull);
  field("withoutGeometry", descriptor.withoutGeometry);
}

template <platform::json::FieldsOf<TypeIconSource> Self, class Field>
void describeFields(Self& source, Field&& field) {
  field("record", source.record);
  field("interface", source.interface);
  field("extraResources", source.extraResources);
  field("nullPrimaryResource", source.nullPrimaryResource);
  field("withoutPrimaryResource", source.withoutPrimaryResource);
  field("badge", source.badge);
  field("customRecipe", source.customRecipe);
  field("decorated", source.decorated);
  // The key is shorter than the member's name; keys are the file format and stay as they are even
  // if a member is renamed.
  field("application", source.applicationBundleIdentifier, LeftOutWhenEmpty{});
  field("iconResourceBundle", source.iconResourceBundle, LeftOutWhenEmpty{});
  field("primaryResourceURL", source.primaryResourceURL);
  field("extraResourceKey", source.extraResourceKey, LeftOutWhenEmpty{});
}

template <platform::json::FieldsOf<ClaimSpec> Self, class Field>
void describeFields(Self& claim, Field&& field) {
  field("types", claim.typeIdentifiers);
  field("iconResourceBundle", claim.iconResourceBundle);
}

// The members of spec and those of the state itself share one flat object in the file, so their
// keys must not collide.
template <platform::json::FieldsOf<ServiceState::ApplicationState> Self, class Field>
void describeFields(Self& application, Field&& field) {
  field("bundleIdentifier", application.spec.bundleIdentifier);
  field("name", application.spec.name);
  field("showsGenericIcon", application.spec.showsGenericIcon);
  field("path", application.path);
  field("fromBundle", application.fromBundle, WhenMissing<bool>{false});
  field("claims", application.spec.claims);
}

template <platform::json::FieldsOf<ServiceState::TypeState> Self, class Field>
void describeFields(Self& type, Field&& field) {
  field("declared", type.declared);
  field("conformsToItem", type.conformsToItem);
  field("source", type.source);
}

template <platform::json::FieldsOf<ServiceState::IconState> Self, class Field>
void describeFields(Self& icon, Field&& field) {
  field("identity", icon.identity, LeftOutWhenEmpty{});
  field("placeholder", icon.placeholder);
  field("unitGroup", icon.unitGroup, LeftOutWhenEmpty{});
}

template <platform::json::FieldsOf<ServiceState> Self, class Field>
void describeFields(Self& state, Field&& field) {
  // Carries no data: its type alone makes the writer emit kStateFormat and the reader compare
  // against it. It comes first so that a document of another format is refused before its other
  // fields are looked at.
  FormatMark format;
  field("format", format);
  field("seed", state.seed);
  field("databaseUUID", state.databaseUUID);
  field("sequence", state.sequence);
  field("applications", state.applications, ListByBundleIdentifier{});
  field("types", state.types);
  field("icons", state.icons);
  field("units", state.units);
  field("descriptors", state.descriptors);
  field("extraRecords", state.extraRecords);
  field("extraDeclared", state.extraDeclared);
  field("extraDeclaredIdentifier", state.extraDeclaredIdentifier);
  field("liveUnitKind", state.liveUnitKind);
  field("storeURL", state.storeURLText, NullWhenAbsent{});
}

// What a record must hold beyond its fields' types, checked once its fields are read.
void checkRead(const ServiceState::ApplicationState& application) {
  // The identifier is the key under which readRecord files the application.
  if (application.spec.bundleIdentifier.empty()) throw std::runtime_error("an application without identifier");
}
// slotNameOf rounds these numbers with llround, whose result is unspecified for an infinity or
// NaN.
void checkRead(const DescriptorSpec& descriptor) {
  if (!std::isfinite(descriptor.width) || !std::isfinite(descriptor.height) || !std::isfinite(descriptor.scale))
    throw std::runtime_error("a descriptor out of range");
}
// The fallback for records without a further rule; the two overloads above win for their own
// types. A further overload must stand above readRecord to be chosen instead of this one.
template <class Record>
void checkRead(const Record&) {}

// A record of the state file: a type with a field list above.
struct AnyField {
  template <class M, class... Form>
  void operator()(const char*, M&, Form...) const {}
};
// True when a describeFields overload accepts the type. AnyField takes whatever field call it is
// given, and the requires expression is only checked, never run. A type with a new field list thus
// becomes a record without being registered elsewhere.
template <class T>
constexpr bool isRecord = requires(const T& record) { describeFields(record, AnyField{}); };
// bool counts as integral in C++ but is true or false in JSON, so it is left to the library's
// conversion and not to the number rule.
template <class T>
constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <class T>
struct IsRecordList : std::false_type {};
// A vector of texts stays false here and takes the library's own list conversion in valueOf and
// readValue.
template <class T>
struct IsRecordList<std::vector<T>> : std::bool_constant<isRecord<T>> {};
template <class T>
struct IsRecordMap : std::false_type {};
template <class T>
struct IsRecordMap<std::map<std::string, T>> : std::bool_constant<isRecord<T>> {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class Record>
json documentOf(const Record& record);

// The document value of a member.
template <class M>
json valueOf(const M& member) {
  // The special types are tested before the general case because the library would otherwise write
  // a 16-byte array as sixteen numbers and an enumeration as its number.
  if constexpr (std::is_same_v<M, fs::path>) {
    return json(member.string());
  } else if constexpr (std::is_same_v<M, std::array<std::uint8_t, 16>>) {
    return json(platform::uuidStringFromBytes(member));
  } else if constexpr (std::is_same_v<M, RecordKind>) {
    return json(recordText(member));
  } else if constexpr (std::is_same_v<M, ProviderInterface>) {
    return json(interfaceText(member));
  } else if constexpr (std::is_same_v<M, FormatMark>) {
    return json(kStateFormat);
  } else if constexpr (isRecord<M>) {
    return documentOf(member);
  } else if constexpr (IsRecordList<M>::value) {
    // Made an array explicitly: a default json is null, so an empty list would otherwise be
    // written as null instead of [].
    json array = json::array();
    for (const auto& element : member) array.push_back(documentOf(element));
    return array;
  } else if constexpr (IsRecordMap<M>::value) {
    json object = json::object();
    for (const auto& [key, element] : member) object[key] = documentOf(element);
    return object;
  } else {
    return json(member);
  }
}

template <class Record>
json documentOf(const Record& record) {
  // An object from the start, for the same reason: a record whose fields are all left out must
  // still be {} and not null.
  json object = json::object();
  describeFields(record, [&object](const char* key, const auto& member, auto... form) {
    using M = std::decay_t<decltype(member)>;
    // form is a pack with no tag or one. The fold over an empty pack is false, so a field without
    // a tag passes these tests and is handled by its type.
    if constexpr ((std::is_same_v<decltype(form), LeftOutWhenEmpty> || ...)) {
      if (!member.empty()) object[key] = valueOf(member);
    } else if constexpr ((std::is_same_v<decltype(form), NullWhenAbsent> || ...)) {
      object[key] = member ? valueOf(*member) : json(nullptr);
    } else if constexpr ((std::is_same_v<decltype(form), ListByBundleIdentifier> || ...)) {
      // The map's keys are not written, because each record carries its bundle identifier. A map
      // key that differs from its record's identifier is therefore lost at the next read.
      json array = json::array();
      for (const auto& [identifier, application] : member) array.push_back(documentOf(application));
      object[key] = std::move(array);
    } else if constexpr (IsOptional<M>::value) {
      if (member) object[key] = valueOf(*member);
    } else {
      object[key] = valueOf(member);
    }
  });
  return object;
}

template <class Record>
void readRecord(const json& in, Record& record);

// The member of a key's value.
template <class M>
void readValue(const json& value, M& member) {
  // Mirrors valueOf branch by branch: a type given its own form in one needs the matching branch
  // in the other.
  if constexpr (std::is_same_v<M, fs::path>) {
    member = value.get<std::string>();
  } else if constexpr (std::is_same_v<M, std::array<std::uint8_t, 16>>) {
    member = uuidBytes(value);
  } else if constexpr (std::is_same_v<M, RecordKind>) {
    member = recordKind(value.get<std::string>());
  } else if constexpr (std::is_same_v<M, ProviderInterface>) {
    member = providerInterface(value.get<std::string>());
  } else if constexpr (isRecord<M>) {
    readRecord(value, member);
  } else if constexpr (IsRecordList<M>::value) {
    // Cleared first, so the result holds what the document lists and nothing the member held
    // before.
    member.clear();
    for (const json& element : value) {
      typename M::value_type read{};
      readRecord(element, read);
      member.push_back(std::move(read));
    }
  } else if constexpr (IsRecordMap<M>::value) {
    member.clear();
    for (const auto& [key, element] : value.items()) {
      typename M::mapped_type read{};
      readRecord(element, read);
      member[key] = std::move(read);
    }
  } else {
    member = value.template get<M>();
  }
}

template <class Record>
void readRecord(const json& in, Record& record) {
  describeFields(record, [&in](const char* key, auto& member, auto... form) {
    using M = std::decay_t<decltype(member)>;
    if constexpr (std::is_same_v<M, FormatMark>) {
      // A missing key reads as an empty text and fails the comparison; a "format" that is not a
      // text throws from value itself.
      if (in.value(key, std::string()) != kStateFormat) throw std::runtime_error("not a state of this format");
    } else if constexpr ((std::is_same_v<decltype(form), LeftOutWhenEmpty> || ...)) {
      using Text = std::conditional_t<std::is_same_v<M, fs::path>, std::string, M>;
      // A path is read through std::string, the form in which valueOf wrote it, and then assigned.
      member = in.value(key, Text());
    } else if constexpr (sizeof...(form) > 0 && (std::is_same_v<decltype(form), WhenMissing<M>> || ...)) {
      member = in.value(key, form.value...);
    } else if constexpr ((std::is_same_v<decltype(form), NullWhenAbsent> || ...)) {
      // at throws when the key is missing, so only an explicit null reads as absent.
      const json& value = in.at(key);
      if (value.is_null()) {
        member.reset();
      } else {
        readValue(value, member.emplace());
      }
    } else if constexpr ((std::is_same_v<decltype(form), ListByBundleIdentifier> || ...)) {
      member.clear();
      for (const json& element : in.at(key)) {
        typename M::mapped_type application{};
        readRecord(element, application);
        const std::string identifier = application.spec.bundleIdentifier;
        // Two records with the same identifier do not fail: the later one replaces the earlier.
        member[identifier] = std::move(application);
      }
    } else if constexpr (IsOptional<M>::value) {
      if (in.contains(key)) {
        readValue(in.at(key), member.emplace());
      } else {
        member.reset();
      }
    } else if constexpr (isInteger<M>) {
      // Fails on a missing key, as the other untagged fields do.
      platform::json::required(in, key, "", member);
    } else {
      readValue(in.at(key), member);
    }
  });
  // Runs after the whole list, so a rule may look at several fields together. Nested records have
  // already passed their own check by then.
  checkRead(record);
}

}  // namespace

// Seed and database UUID are random, so two fresh states derive different identities for the same
// icon.
ServiceState ServiceState::fresh() {
  ServiceState state;
  state.seed = randomUUIDBytes();
  state.databaseUUID = randomUUIDBytes();
  state.storeURLText = std::string(kIconServicesStoreMacPath);
  // Each well-known type starts as declared with a default icon source. All conform to item except
  // "public.content": "public.png" gets true in the second place, "public.content" false.
  for (const std::string& type : wellKnownTypeIdentifiers())
    state.types[type] = TypeState{true, type != "public.content", TypeIconSource{}};
  return state;
}

// Depends on nothing but the seed and the key, so it can be computed again at any time. The kind
// "identity" keeps it apart from the unit UUIDs, even for equal names.
std::string ServiceState::derivedIdentity(const std::string& iconKey) const {
  return derivedUUID(seed, "identity", iconKey);
}

std::string ServiceState::derivedUnitUUID(const std::string& group, const std::string& slot) const {
  return derivedUUID(seed, "unit", group, slot);
}

// dump throws for a text that is not valid UTF-8. StateFile::update encodes before it creates its
// temporary, so such a failure leaves no file behind.
std::string encodeState(const ServiceState& state) { return documentOf(state).dump(1) + "\n"; }

ServiceState decodeState(const std::string& text) {
  // Failures of the JSON library and of the record reader both leave as std::runtime_error with
  // their own text, which StateFile::read passes on as the problem.
  try {
    const json in = platform::json::parse(text);
    if (!in.is_object()) throw std::runtime_error("not a state of this format");
    ServiceState state;
    readRecord(in, state);
    return state;
  } catch (const json::exception& error) {
    throw std::runtime_error(error.what());
  } catch (const platform::json::DecodingError& error) {
    throw std::runtime_error(error.wording());
  }
}

namespace {

StateStamp stampOf(const struct stat& status) {
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns become 2000000005. Device and
  // inode are included because a state is published as a new file, which may have the same size as
  // the old one.
  return StateStamp{status.st_dev, status.st_ino, status.st_size,
                    static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec};
}

bool isTemporaryName(const std::string& name) {
  const std::string prefix = std::string(".") + kStateFileName + ".";
  // At least one character must stand between prefix and suffix. Without the length test, a name
  // made of the prefix and "tmp" would pass, its one dot counted for both ends. The pattern must
  // match the temporary name built in StateFile::update, or leftovers would stay.
  return name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".tmp");
}

// The errno of a file error of the shared store primitives (EIO for an error of another domain).
int posixCodeOf(const ErrorException& error) {
  return error.error().domain == kPosixErrorDomain ? static_cast<int>(error.error().code) : EIO;
}

[[noreturn]] void unavailable(const std::string& what, const fs::path& path, int error) {
  throw StateUnavailable("cannot " + what + " " + path.string() + ": " + std::strerror(error));
}

void writeAll(int fd, const std::string& bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so the loop goes on from what was taken. An
    // interrupted call is repeated; a return of 0 sets no errno and is reported as EIO.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) unavailable("write", path, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

StateFile::Reading StateFile::read() const {
  Reading reading;
  const fs::path path = statePath();
  // O_NONBLOCK keeps the open from waiting when a FIFO has the name. O_NOFOLLOW makes a symbolic
  // link fail to open, which ends as damaged below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // A missing file is no damage: the reading goes back as constructed, and update then rebuilds
    // without setting anything aside.
    if (errno == ENOENT) return reading;
    // A refused permission says nothing about the content. It throws instead of reporting damage,
    // which would let update replace a state it merely could not read.
    if (errno == EACCES || errno == EPERM) unavailable("read", path, errno);
    reading.status = Status::damaged;
    reading.problem = std::string("cannot open it: ") + std::strerror(errno);
    return reading;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) unavailable("inspect", path, errno);
  reading.stamp = stampOf(status);
  // Set ahead of the checks so that each early return below reports damage; only a successful
  // decode changes it to loaded.
  reading.status = Status::damaged;
  if (!S_ISREG(status.st_mode)) {
    reading.problem = "it is not a regular file";
    return reading;
  }
  // Checked before the buffer is allocated. The sign is tested first, since a negative size would
  // turn into a huge one in the cast. An empty file counts as damaged too.
  if (status.st_size <= 0 || static_cast<std::uint64_t>(status.st_size) > kMaximumStateBytes) {
    reading.problem = "its size " + std::to_string(status.st_size) + " is out of bounds";
    return reading;
  }
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // An error and an early end of file both leave done short of the size, which the next check
    // catches.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  char extra;
  // One more read must return 0, the end of the file. A file that grew gives 1 and a failed read
  // gives -1, and both are refused.
  if (done != text.size() || ::read(fd.get(), &extra, 1) != 0) {
    reading.problem = "it changed size while it was read";
    return reading;
  }
  try {
    reading.state = decodeState(text);
    reading.status = Status::loaded;
  } catch (const std::exception& error) {
    reading.problem = error.what();
  }
  return reading;
}

std::optional<StateStamp> StateFile::currentStamp() const {
  struct stat status {};
  // lstat looks at the name itself, so a symbolic link is stamped as the link and not its target.
  // Any failure gives nullopt, not only a missing file.
  if (::lstat(statePath().c_str(), &status) != 0) return std::nullopt;
  return stampOf(status);
}

// change returns whether its result needs writing. That answer counts only for a state that was
// loaded; a rebuilt one is written regardless. The returned stamp belongs to the file that holds
// the returned state, so a change that returns false must leave the state as it found it.
std::pair<ServiceState, StateStamp> StateFile::update(const std::function<bool(ServiceState&)>& change,
                                                      const std::function<ServiceState()>& rebuild,
                                                      bool waitForLock) {
  if (::mkdir(directory_.c_str(), 0755) == 0) {
    ::chmod(directory_.c_str(), 0755);  // readable by every process of the root whatever the creator's mask
  } else if (errno != EEXIST) {
    unavailable("create", directory_, errno);
  }
  // mkdir also reports EEXIST for a file or a link at the name; these flags refuse both. The lock,
  // the temporary and the rename all go through this descriptor and so stay in one directory.
  UniqueFd directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) unavailable("open", directory_, errno);
  // The stores' shared lock, released when the descriptor closes: a writer that is not to wait tries it once.
  UniqueFd lock;
  // The lock is declared outside the try block and so held until update returns. Reading, changing
  // and publishing must all happen under it: two writers starting from the same state would
  // otherwise lose the change of whichever renamed first.
  try {
    lock.reset(lockFileWithinBound(kStateLockName, directory.get(), lockPath().string(),
                                   waitForLock ? lockWaitBound_ : std::chrono::milliseconds(0)));
  } catch (const LockWaitExpired& expired) {
    if (!waitForLock) throw StateBusy("another writer holds " + lockPath().string());
    throw StateBusy(expired.what());
  } catch (const ErrorException& error) {
    unavailable("open the lock", lockPath(), posixCodeOf(error));
  }

  // Temporaries of writers that died: this writer holds the lock, so none of them is being written.
  if (DIR* stream = ::fdopendir(::dup(directory.get()))) {
    // The stream owns a duplicate of the descriptor, so closedir leaves directory open for the
    // steps below. Names are collected first and entries removed only after the listing is closed,
    // so the directory does not change while it is being listed.
    std::vector<std::string> stranded;
    while (const dirent* entry = ::readdir(stream))
      if (isTemporaryName(entry->d_name)) stranded.emplace_back(entry->d_name);
    ::closedir(stream);
    // A regular file there is a writer's leftover; nothing else at such a name was made by a writer: it is moved
    // aside (logged, named), never removed.
    for (const std::string& name : stranded) {
      try {
        // True means the entry has been moved aside; only an entry for which it returns false goes
        // on to be unlinked.
        if (moveUnusableEntryAside(directory.get(), name, false)) continue;
      } catch (const ErrorException&) {
        continue;  // left for the next writer
      }
      ::unlinkat(directory.get(), name.c_str(), 0);
    }
    if (!stranded.empty()) ::fsync(directory.get());
  }

  Reading reading = read();
  ServiceState state;
  // Stays true on the rebuild path, where the result of change is ignored: there is no usable file
  // to keep.
  bool write = true;
  if (reading.status == Status::loaded) {
    state = std::move(*reading.state);
    write = change(state);
  } else {
    if (reading.status == Status::damaged) {
      // The stores' one keep-aside: a second name of the same object (kept once however often it is met), or,
      // for a directory at the name, the directory moved aside, so that the rebuilt state can take the name.
      std::optional<std::string> aside;
      try {
        aside = keepDamagedFileAside(kStateFileName, directory.get(), "damaged", DirectoryAtName::moveAside);
      } catch (const ErrorException& error) {
        // Stops here, so a damaged state that could not be kept is not overwritten by the rebuilt
        // one.
        unavailable("set aside the damaged state", statePath(), posixCodeOf(error));
      }
      if (aside) {
        std::cerr << "IconServices: the state " << statePath().string() << " was damaged (" << reading.problem
                  << "); kept as " << (directory_ / *aside).string() << " and rebuilt" << std::endl;
      }
    }
    state = rebuild();
    change(state);
  }
  if (!write) {
    // If the file has gone since it was read there is no stamp to return, and the state is written
    // after all.
    if (auto stamp = currentStamp()) return {std::move(state), *stamp};
  }

  const std::string bytes = encodeState(state);
  // The same limit read applies, with the limit itself allowed on both sides. A larger file would
  // be published only to be called damaged by the next reader.
  if (bytes.size() > kMaximumStateBytes) throw StateUnavailable("the IconServices state grew beyond its limit");
  const std::string temporary = std::string(".") + kStateFileName + "." + makeUUIDString() + ".tmp";
  // O_EXCL refuses a name that already exists, so the bytes go into a file this call created.
  UniqueFd file(::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) unavailable("create", directory_ / temporary, errno);
  struct stat written {};
  try {
    writeAll(file.get(), bytes, directory_ / temporary);
    // The mode given to openat is reduced by the process's umask; setting it again lets other
    // users' processes read the state.
    if (::fchmod(file.get(), 0644) != 0) unavailable("set the mode of", directory_ / temporary, errno);
    // The content must reach the disk before the rename, or a crash could leave the state's name
    // on an incomplete file.
    if (::fsync(file.get()) != 0) unavailable("synchronize", directory_ / temporary, errno);
    // Taken after the last write, so size and time are final. The rename keeps the inode, and
    // currentStamp will find the same values under the published name.
    if (::fstat(file.get(), &written) != 0) unavailable("inspect", directory_ / temporary, errno);
    // The rename replaces the old file in one step, so a reader, which holds no lock, opens either
    // the old state or the new one in full.
    if (::renameat(directory.get(), temporary.c_str(), directory.get(), kStateFileName) != 0)
      unavailable("publish", statePath(), errno);
  } catch (...) {
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    throw;
  }
  // Makes the rename itself durable. If this fails the caller gets StateUnavailable although the
  // new state already has its name.
  if (::fsync(directory.get()) != 0) unavailable("synchronize", directory_, errno);
  return {std::move(state), stampOf(written)};
}

}  // namespace quillet::platform::iconservices
