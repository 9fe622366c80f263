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

// A descriptor's fields, listed once in the order the reader checks them: the state's writer and its reader both
// walk this list.
template <platform::json::FieldsOf<DescriptorSpec> Self, class Field>
void describeFields(Self& descriptor, Field&& field) {
  field("width", descriptor.width);
  field("height", descriptor.height);
  field("scale", descriptor.scale);
  field("isNull", descriptor.isNull);
  field("withoutGeometry", descriptor.withoutGeometry);
}

const std::vector<std::string>& wellKnownTypeIdentifiers() {
  static const std::vector<std::string> types = {
      "public.folder", "public.item",  "public.data",        "public.content",
      "com.apple.application-bundle", "public.image", "public.png", "public.jpeg",
      "com.compuserve.gif", "public.tiff", "public.heic", "com.adobe.pdf",
      "public.presentation", "org.openxmlformats.presentationml.presentation", "public.plain-text", "public.rtf",
      "public.zip-archive", "public.movie", "public.audio"};
  return types;
}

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

std::vector<DescriptorSpec> icnsDescriptors() {
  std::vector<DescriptorSpec> descriptors;
  for (double points : {16.0, 32.0, 128.0, 256.0, 512.0})
    for (double scale : {1.0, 2.0}) descriptors.push_back(DescriptorSpec{points, points, scale});
  return descriptors;
}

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
  std::string material(kind);
  material.push_back('\0');
  material.append(reinterpret_cast<const char*>(seed.data()), seed.size());
  material.push_back('\0');
  material += a;
  material.push_back('\0');
  material += b;
  const Sha256Digest digest = sha256(std::string_view(material));
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = digest[i];
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return platform::uuidStringFromBytes(bytes);
}

// A descriptor read by its list, each field as the rest of the state file is read (the document library's own
// conversion, whose failure texts are the state file's).
DescriptorSpec decodeDescriptor(const json& in) {
  DescriptorSpec descriptor;
  describeFields(descriptor, [&in](const char* key, auto& member) {
    member = in.at(key).template get<std::decay_t<decltype(member)>>();
  });
  return descriptor;
}

std::array<std::uint8_t, 16> uuidBytes(const json& value) {
  auto parsed = objc::parseUUID(value.get<std::string>());
  if (!parsed) throw std::runtime_error("not a UUID");
  return *parsed;
}

const char* recordText(RecordKind kind) {
  switch (kind) {
    case RecordKind::application: return "application";
    case RecordKind::claim: return "claim";
    case RecordKind::declaredType: return "declaredType";
    case RecordKind::none: return "none";
  }
  return "none";
}
RecordKind recordKind(const std::string& text) {
  if (text == "application") return RecordKind::application;
  if (text == "claim") return RecordKind::claim;
  if (text == "declaredType") return RecordKind::declaredType;
  if (text == "none") return RecordKind::none;
  throw std::runtime_error("unknown record kind");
}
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

json encodeSource(const TypeIconSource& source) {
  json out = {{"record", recordText(source.record)},
              {"interface", interfaceText(source.interface)},
              {"extraResources", source.extraResources},
              {"nullPrimaryResource", source.nullPrimaryResource},
              {"withoutPrimaryResource", source.withoutPrimaryResource},
              {"badge", source.badge},
              {"customRecipe", source.customRecipe},
              {"decorated", source.decorated}};
  if (!source.applicationBundleIdentifier.empty()) out["application"] = source.applicationBundleIdentifier;
  if (!source.iconResourceBundle.empty()) out["iconResourceBundle"] = source.iconResourceBundle.string();
  if (source.primaryResourceURL) out["primaryResourceURL"] = source.primaryResourceURL->string();
  if (!source.extraResourceKey.empty()) out["extraResourceKey"] = source.extraResourceKey;
  return out;
}

TypeIconSource decodeSource(const json& in) {
  TypeIconSource source;
  source.record = recordKind(in.at("record").get<std::string>());
  source.interface = providerInterface(in.at("interface").get<std::string>());
  source.extraResources = static_cast<int>(platform::json::required<std::int32_t>(in, "extraResources"));
  source.nullPrimaryResource = in.at("nullPrimaryResource").get<bool>();
  source.withoutPrimaryResource = in.at("withoutPrimaryResource").get<bool>();
  source.badge = in.at("badge").get<bool>();
  source.customRecipe = in.at("customRecipe").get<bool>();
  source.decorated = in.at("decorated").get<bool>();
  source.applicationBundleIdentifier = in.value("application", std::string());
  source.iconResourceBundle = in.value("iconResourceBundle", std::string());
  if (in.contains("primaryResourceURL")) source.primaryResourceURL = in.at("primaryResourceURL").get<std::string>();
  source.extraResourceKey = in.value("extraResourceKey", std::string());
  return source;
}

}  // namespace

ServiceState ServiceState::fresh() {
  ServiceState state;
  state.seed = randomUUIDBytes();
  state.databaseUUID = randomUUIDBytes();
  state.storeURLText = std::string(kIconServicesStoreMacPath);
  for (const std::string& type : wellKnownTypeIdentifiers())
    state.types[type] = TypeState{true, type != "public.content", TypeIconSource{}};
  return state;
}

std::string ServiceState::derivedIdentity(const std::string& iconKey) const {
  return derivedUUID(seed, "identity", iconKey);
}

std::string ServiceState::derivedUnitUUID(const std::string& group, const std::string& slot) const {
  return derivedUUID(seed, "unit", group, slot);
}

std::string encodeState(const ServiceState& state) {
  json applications = json::array();
  for (const auto& [identifier, app] : state.applications) {
    json claims = json::array();
    for (const ClaimSpec& claim : app.spec.claims) {
      json c = {{"types", claim.typeIdentifiers}};
      if (claim.iconResourceBundle) c["iconResourceBundle"] = claim.iconResourceBundle->string();
      claims.push_back(std::move(c));
    }
    applications.push_back({{"bundleIdentifier", identifier},
                            {"name", app.spec.name},
                            {"path", app.path.string()},
                            {"showsGenericIcon", app.spec.showsGenericIcon},
                            {"fromBundle", app.fromBundle},
                            {"claims", std::move(claims)}});
  }
  json types = json::object();
  for (const auto& [identifier, type] : state.types)
    types[identifier] = {{"declared", type.declared}, {"conformsToItem", type.conformsToItem},
                         {"source", encodeSource(type.source)}};
  json icons = json::object();
  for (const auto& [key, icon] : state.icons) {
    json i = {{"placeholder", icon.placeholder}};
    if (!icon.identity.empty()) i["identity"] = icon.identity;
    if (!icon.unitGroup.empty()) i["unitGroup"] = icon.unitGroup;
    icons[key] = std::move(i);
  }
  json descriptors = json::array();
  for (const DescriptorSpec& d : state.descriptors)
    descriptors.push_back(platform::json::fields::recordJson(d));
  json out = {{"format", kStateFormat},
              {"seed", platform::uuidStringFromBytes(state.seed)},
              {"databaseUUID", platform::uuidStringFromBytes(state.databaseUUID)},
              {"sequence", state.sequence},
              {"applications", std::move(applications)},
              {"types", std::move(types)},
              {"icons", std::move(icons)},
              {"units", state.units},
              {"descriptors", std::move(descriptors)},
              {"extraRecords", state.extraRecords},
              {"extraDeclared", state.extraDeclared},
              {"extraDeclaredIdentifier", state.extraDeclaredIdentifier},
              {"liveUnitKind", state.liveUnitKind}};
  out["storeURL"] = state.storeURLText ? json(*state.storeURLText) : json(nullptr);
  return out.dump(1) + "\n";
}

ServiceState decodeState(const std::string& text) {
  try {
    const json in = platform::json::parse(text);
    if (!in.is_object() || in.value("format", std::string()) != kStateFormat)
      throw std::runtime_error("not a state of this format");
    ServiceState state;
    state.seed = uuidBytes(in.at("seed"));
    state.databaseUUID = uuidBytes(in.at("databaseUUID"));
    state.sequence = platform::json::required<std::uint64_t>(in, "sequence");
    for (const json& a : in.at("applications")) {
      ServiceState::ApplicationState app;
      app.spec.bundleIdentifier = a.at("bundleIdentifier").get<std::string>();
      app.spec.name = a.at("name").get<std::string>();
      app.spec.showsGenericIcon = a.at("showsGenericIcon").get<bool>();
      app.path = a.at("path").get<std::string>();
      app.fromBundle = a.value("fromBundle", false);
      for (const json& c : a.at("claims")) {
        ClaimSpec claim;
        claim.typeIdentifiers = c.at("types").get<std::vector<std::string>>();
        if (c.contains("iconResourceBundle")) claim.iconResourceBundle = c.at("iconResourceBundle").get<std::string>();
        app.spec.claims.push_back(std::move(claim));
      }
      if (app.spec.bundleIdentifier.empty()) throw std::runtime_error("an application without identifier");
      state.applications[app.spec.bundleIdentifier] = std::move(app);
    }
    for (const auto& [identifier, t] : in.at("types").items())
      state.types[identifier] = ServiceState::TypeState{t.at("declared").get<bool>(), t.at("conformsToItem").get<bool>(),
                                                        decodeSource(t.at("source"))};
    for (const auto& [key, i] : in.at("icons").items())
      state.icons[key] = ServiceState::IconState{i.value("identity", std::string()), i.at("placeholder").get<bool>(),
                                                 i.value("unitGroup", std::string())};
    state.units = in.at("units").get<std::map<std::string, std::map<std::string, std::string>>>();
    state.descriptors.clear();
    for (const json& d : in.at("descriptors")) {
      const DescriptorSpec descriptor = decodeDescriptor(d);
      if (!std::isfinite(descriptor.width) || !std::isfinite(descriptor.height) || !std::isfinite(descriptor.scale))
        throw std::runtime_error("a descriptor out of range");
      state.descriptors.push_back(descriptor);
    }
    state.extraRecords = platform::json::required<std::uint64_t>(in, "extraRecords");
    state.extraDeclared = platform::json::required<std::uint64_t>(in, "extraDeclared");
    state.extraDeclaredIdentifier = in.at("extraDeclaredIdentifier").get<std::string>();
    state.liveUnitKind = platform::json::required<std::uint32_t>(in, "liveUnitKind");
    const json& store = in.at("storeURL");
    if (!store.is_null()) state.storeURLText = store.get<std::string>();
    return state;
  } catch (const json::exception& error) {
    throw std::runtime_error(error.what());
  } catch (const platform::json::DecodingError& error) {
    throw std::runtime_error(error.wording());
  }
}

namespace {

StateStamp stampOf(const struct stat& status) {
  return StateStamp{status.st_dev, status.st_ino, status.st_size,
                    static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec};
}

bool isTemporaryName(const std::string& name) {
  const std::string prefix = std::string(".") + kStateFileName + ".";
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
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return reading;
    if (errno == EACCES || errno == EPERM) unavailable("read", path, errno);
    reading.status = Status::damaged;
    reading.problem = std::string("cannot open it: ") + std::strerror(errno);
    return reading;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) unavailable("inspect", path, errno);
  reading.stamp = stampOf(status);
  reading.status = Status::damaged;
  if (!S_ISREG(status.st_mode)) {
    reading.problem = "it is not a regular file";
    return reading;
  }
  if (status.st_size <= 0 || static_cast<std::uint64_t>(status.st_size) > kMaximumStateBytes) {
    reading.problem = "its size " + std::to_string(status.st_size) + " is out of bounds";
    return reading;
  }
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  char extra;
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
  if (::lstat(statePath().c_str(), &status) != 0) return std::nullopt;
  return stampOf(status);
}

std::pair<ServiceState, StateStamp> StateFile::update(const std::function<bool(ServiceState&)>& change,
                                                      const std::function<ServiceState()>& rebuild,
                                                      bool waitForLock) {
  if (::mkdir(directory_.c_str(), 0755) == 0) {
    ::chmod(directory_.c_str(), 0755);  // readable by every process of the root whatever the creator's mask
  } else if (errno != EEXIST) {
    unavailable("create", directory_, errno);
  }
  UniqueFd directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) unavailable("open", directory_, errno);
  // The stores' shared lock, released when the descriptor closes: a writer that is not to wait tries it once.
  UniqueFd lock;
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
    std::vector<std::string> stranded;
    while (const dirent* entry = ::readdir(stream))
      if (isTemporaryName(entry->d_name)) stranded.emplace_back(entry->d_name);
    ::closedir(stream);
    // A regular file there is a writer's leftover; nothing else at such a name was made by a writer: it is moved
    // aside (logged, named), never removed.
    for (const std::string& name : stranded) {
      try {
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
    if (auto stamp = currentStamp()) return {std::move(state), *stamp};
  }

  const std::string bytes = encodeState(state);
  if (bytes.size() > kMaximumStateBytes) throw StateUnavailable("the IconServices state grew beyond its limit");
  const std::string temporary = std::string(".") + kStateFileName + "." + makeUUIDString() + ".tmp";
  UniqueFd file(::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) unavailable("create", directory_ / temporary, errno);
  struct stat written {};
  try {
    writeAll(file.get(), bytes, directory_ / temporary);
    if (::fchmod(file.get(), 0644) != 0) unavailable("set the mode of", directory_ / temporary, errno);
    if (::fsync(file.get()) != 0) unavailable("synchronize", directory_ / temporary, errno);
    if (::fstat(file.get(), &written) != 0) unavailable("inspect", directory_ / temporary, errno);
    if (::renameat(directory.get(), temporary.c_str(), directory.get(), kStateFileName) != 0)
      unavailable("publish", statePath(), errno);
  } catch (...) {
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    throw;
  }
  if (::fsync(directory.get()) != 0) unavailable("synchronize", directory_, errno);
  return {std::move(state), stampOf(written)};
}

}  // namespace quillet::platform::iconservices
