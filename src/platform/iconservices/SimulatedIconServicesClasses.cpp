// The classes of the simulated IconServices, IconFoundation and LaunchServices frameworks, as the object runtime
// reaches them by name: their objects and methods over the service's state.
#include "platform/iconservices/SimulatedIconServices.h"
#include "platform/iconservices/SimulatedIconServicesImpl.h"


#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "platform/BoundedFile.h"
#include "platform/BundleInfo.h"
#include "platform/Crypto.h"
#include "platform/IconServicesStoreUnit.h"
#include "platform/PropertyList.h"
#include "platform/UniqueFd.h"

namespace quillet::platform::iconservices {
namespace fs = std::filesystem;
using objc::Id;
using objc::Value;
namespace su = storeunit;

// ---- simulated objects ----
namespace {

// One C++ type stands behind both descriptor classes; the class object passed in decides whether
// size and scale can be sent. The spec is copied, so a later setDescriptors leaves descriptors
// already handed out as they were.
class Descriptor final : public objc::Object {
 public:
  Descriptor(std::shared_ptr<objc::Class> isa, DescriptorSpec spec) : Object(std::move(isa)), spec(spec) {}
  DescriptorSpec spec;
};

// Holds nothing but its key, so identity, units and provider are resolved from the state at the
// time of each message. An icon made before a change therefore answers for the state after it.
class Icon final : public objc::Object {
 public:
  Icon(std::shared_ptr<objc::Class> isa, std::string key) : Object(std::move(isa)), key(std::move(key)) {}
  // Starts with "bundle:", "url:" or "type:"; makeProvider branches on that prefix, and the
  // store-unit lookup treats "type:" keys differently.
  std::string key;
};

// Comes from two places: imageForDescriptor: fills in a UUID alone, while initWithCGImage:scale:
// gives it a bitmap, a scale and a fresh UUID. An image without a bitmap answers nil to
// bitmapData.
class Image final : public objc::Object {
 public:
  Image(std::shared_ptr<objc::Class> isa, std::string uuid) : Object(std::move(isa)), uuid(std::move(uuid)) {}
  std::string uuid;
  objc::CGImageRef bitmap;  // retained, as IconFoundation retains the image it is made from
  double scale = 1;
};

class Resource final : public objc::Object {
 public:
  Resource(std::shared_ptr<objc::Class> isa, std::optional<fs::path> url) : Object(std::move(isa)), url(std::move(url)) {}
  // Without a value the url method answers nil, which differs from a provider that has no resource
  // or a null object in its place.
  std::optional<fs::path> url;
};

// A snapshot filled by makeProvider under one lock, so its record, database UUID, sequence number
// and source agree with each other. Later changes of the state do not reach it: a provider made at
// sequence 7 still answers 7 after a bump to 8.
class Provider final : public objc::Object {
 public:
  Provider(std::shared_ptr<objc::Class> isa) : Object(std::move(isa)) {}
  // Nil when the type's source names no record, or when the application it refers to is not
  // registered.
  Id record;
  std::array<std::uint8_t, 16> databaseUUID{};
  std::uint64_t sequence = 0;
  TypeIconSource source;
};

// Carries copies of the registration's fields, so the record stays usable after its application is
// unregistered.
class ApplicationRecord final : public objc::Object {
 public:
  using Object::Object;
  std::string bundleIdentifier;
  fs::path path;
  std::vector<ClaimSpec> claims;
};

class ClaimRecord final : public objc::Object {
 public:
  using Object::Object;
  std::vector<std::string> typeIdentifiers;
  // An empty path is answered as a nil URL.
  fs::path iconResourceBundle;
};

class DeclaredTypeRecord final : public objc::Object {
 public:
  using Object::Object;
  std::string identifier;
  fs::path iconResourceBundle;
};

// Both flags are fixed when the object is made; a type declared or removed afterwards needs a new
// object to show it.
class TypeObject final : public objc::Object {
 public:
  TypeObject(std::shared_ptr<objc::Class> isa, std::string identifier, bool declared, bool conformsToItem)
      : Object(std::move(isa)), identifier(std::move(identifier)), declared(declared), conformsToItem(conformsToItem) {}
  std::string identifier;
  bool declared;
  bool conformsToItem;
};

// Keeps the (immutable) data object it was made from, as the real unit retains its data.
class StoreUnit final : public objc::Object {
 public:
  StoreUnit(std::shared_ptr<objc::Class> isa, std::shared_ptr<objc::DataObject> data)
      : Object(std::move(isa)), data(std::move(data)) {}
  std::shared_ptr<objc::DataObject> data;
};

class Enumerator final : public objc::Object {
 public:
  Enumerator(std::shared_ptr<objc::Class> isa, std::vector<Id> elements)
      : Object(std::move(isa)), elements(std::move(elements)) {}
  std::vector<Id> elements;
  // Answers a copy of the list, so the same enumerator can be walked more than once.
  std::optional<std::vector<Id>> enumerate() const override { return elements; }
};

// Never returns, so callers may use the value they have just checked without another branch.
[[noreturn]] void raise(const std::string& reason) { throw objc::RaisedException("NSInternalInconsistencyException", reason); }

}  // namespace

// ---- the classes ----

void SimulatedIconServices::registerClasses(objc::Runtime& rt) {
  // The service owns the runtime, and the runtime's classes own these methods. A strong pointer
  // here would close that circle and keep both alive for good. The service must already be held by
  // a shared pointer when this runs; otherwise the weak pointer is empty and the wrapped methods
  // raise.
  std::weak_ptr<SimulatedIconServices> weak = weak_from_this();
  // A plain pointer is enough because the wrapper dereferences it only after it has locked the
  // weak pointer, which keeps the service and its Impl alive for the whole message.
  Impl* impl = impl_.get();
  // Also plain: a shared pointer captured by the methods would make the runtime own itself.
  objc::Runtime* runtime = &rt;

  // Every method first counts the message and runs the test's hook (with the receiver's class name), without
  // the world's lock.
  auto wrap = [weak, impl](std::string className, std::string selector, auto body) -> objc::Implementation {
    return [weak, impl, className, selector, body](const Id& self, std::vector<Value>& args) -> Value {
      // Held until the body returns, so the service cannot be destroyed in the middle of a message
      // even if its last other owner lets go.
      auto world = weak.lock();
      if (!world) raise("IconServices is gone");
      std::function<void(std::string_view, std::string_view)> hook;
      {
        std::lock_guard lock(impl->mutex);
        // Brings in what another process published before the hook and the body look at the state.
        impl->refreshLocked();
        // Counted before the hook runs, so a hook that reads messageCount sees the current message
        // included, and a message whose hook raises still counts.
        ++impl->messageCounts[selector];
        // Copied so that it can be called after the lock is released; a hook may call setters that
        // take this same lock, or replace itself.
        hook = impl->messageHook;
      }
      // An inherited method reports the receiver's own class: _identity is registered on ISIcon,
      // but sent to a type icon the hook is told "ISTypeIcon". Without a receiver the name of the
      // registering class is used.
      if (hook) hook(self ? std::string_view(self->isa()->name()) : std::string_view(className), selector);
      // The body starts without the lock and takes it for as long as it reads shared state.
      return body(*world, self, args);
    };
  };
  // Binds the class name at registration and passes the body through wrap. A method added to a
  // class directly would skip the refresh, the count and the hook.
  auto instance = [&](const std::shared_ptr<objc::Class>& cls, const std::string& selector, const std::string& ret,
                      std::vector<std::string> arguments, auto body) {
    cls->addInstanceMethod(selector, ret, std::move(arguments), wrap(cls->name(), selector, body));
  };
  auto classMethod = [&](const std::shared_ptr<objc::Class>& cls, const std::string& selector, const std::string& ret,
                         std::vector<std::string> arguments, auto body) {
    cls->addClassMethod(selector, ret, std::move(arguments), wrap(cls->name(), selector, body));
  };

  auto descriptorClass = rt.registerClass("ISImageDescriptor");
  // Gets no size or scale method below, so a caller that asks such a descriptor for its geometry
  // meets a missing method.
  auto opaqueDescriptorClass = rt.registerClass("ISOpaqueImageDescriptor");
  auto iconClass = rt.registerClass("ISIcon");
  auto bundleIdentifierIconClass = rt.registerClass("ISBundleIdentifierIcon", "ISIcon");
  auto bundleIconClass = rt.registerClass("ISBundleIcon", "ISIcon");
  auto typeIconClass = rt.registerClass("ISTypeIcon", "ISIcon");
  auto cacheClass = rt.registerClass("ISIconCache");
  auto storeClass = rt.registerClass("ISStore");
  auto indexClass = rt.registerClass("ISStoreIndex");
  auto storeUnitClass = rt.registerClass("ISStoreUnit");
  auto imageClass = rt.registerClass("IFImage");
  auto resourceClass = rt.registerClass("ISResource");
  auto providerBase = rt.registerClass("ISResourceProvider");
  // The three provider classes differ in the methods they answer. The newer one has
  // resolveIconResource, suggestedRecipe and badgeResource; the older one has resolveResources,
  // isDocumentBadge and templateIconResource; the partial one has all of these except
  // badgeResource.
  auto newerProvider = rt.registerClass("ISTypeResourceProvider", "ISResourceProvider");
  auto olderProvider = rt.registerClass("ISLegacyTypeResourceProvider", "ISResourceProvider");
  auto incompleteProvider = rt.registerClass("ISPartialTypeResourceProvider", "ISResourceProvider");
  auto recordBase = rt.registerClass("LSRecord");
  auto applicationRecordClass = rt.registerClass("LSApplicationRecord", "LSRecord");
  auto claimRecordClass = rt.registerClass("LSClaimRecord", "LSRecord");
  auto declaredTypeRecordClass = rt.registerClass("_UTDeclaredTypeRecord", "LSRecord");
  auto enumeratorClass = rt.registerClass("LSApplicationRecordEnumerator");
  enumeratorClass->addProtocol("NSFastEnumeration");
  auto typeClass = rt.registerClass("UTType");

  // The null check comes first, so a spec marked both null and without geometry becomes the null
  // object.
  auto descriptorObject = [=](const DescriptorSpec& spec) -> Id {
    if (spec.isNull) return runtime->null();
    if (spec.withoutGeometry) return std::make_shared<Descriptor>(opaqueDescriptorClass, spec);
    return std::make_shared<Descriptor>(descriptorClass, spec);
  };
  // No slot for nil, for the null object, for objects of other types and for descriptors without
  // geometry. Callers turn that into nil, false or a skipped entry.
  auto slotOf = [](const Id& descriptor) -> std::optional<std::string> {
    auto d = objc::as<Descriptor>(descriptor);
    if (!d || d->spec.withoutGeometry) return std::nullopt;
    return slotName(d->spec.width, d->spec.height, d->spec.scale);
  };
  // Keeps "no bundle" apart from a URL with an empty path.
  auto fileURLOrNil = [=](const fs::path& path) -> Id { return path.empty() ? nullptr : runtime->fileURL(path.string()); };

  // The captured this stays valid because it is used inside a method body, while the wrapper holds
  // the service.
  auto materialize = [this](const std::string& uuid, const DescriptorSpec& spec) { materializeUnit(uuid, spec); };

  // The record behind a provider (under the lock).
  auto applicationRecord = [=](const Impl::ApplicationState& app) -> Id {
    auto record = std::make_shared<ApplicationRecord>(applicationRecordClass);
    record->bundleIdentifier = app.spec.bundleIdentifier;
    record->path = app.path;
    record->claims = app.spec.claims;
    return record;
  };
  // The record of an application that shows the generic icon, and of a bundle URL that is not
  // registered: a declared type of CoreTypes instead of an application record.
  auto genericApplicationRecord = [=]() -> Id {
    auto record = std::make_shared<DeclaredTypeRecord>(declaredTypeRecordClass);
    record->identifier = "com.apple.application-bundle";
    record->iconResourceBundle = impl->coreTypes;
    return record;
  };
  // Takes the lock itself and keeps it until the provider is complete, so the record and the
  // database values come from the same state. Callers come here without the lock.
  auto makeProvider = [=](const std::string& key) -> Id {
    std::lock_guard lock(impl->mutex);
    // Keeps its defaults for application icons and for types the state does not know.
    TypeIconSource source;
    Id record;
    if (key.starts_with("type:")) {
      // Skips the five characters of the prefix: "type:public.folder" gives "public.folder".
      const std::string type = key.substr(5);
      auto it = impl->types.find(type);
      if (it != impl->types.end()) source = it->second.source;
      switch (source.record) {
        case RecordKind::application: {
          // When the named application is not registered the record stays nil; there is no
          // fall-back to the generic record here.
          auto app = impl->applications.find(source.applicationBundleIdentifier);
          if (app != impl->applications.end()) record = applicationRecord(app->second);
          break;
        }
        case RecordKind::claim: {
          auto claim = std::make_shared<ClaimRecord>(claimRecordClass);
          claim->typeIdentifiers = {type};
          // A source that names no bundle of its own points at CoreTypes.
          claim->iconResourceBundle = source.iconResourceBundle.empty() ? impl->coreTypes : source.iconResourceBundle;
          record = claim;
          break;
        }
        case RecordKind::declaredType: {
          auto declared = std::make_shared<DeclaredTypeRecord>(declaredTypeRecordClass);
          declared->identifier = type;
          declared->iconResourceBundle = source.iconResourceBundle.empty() ? impl->coreTypes : source.iconResourceBundle;
          record = declared;
          // The system's own icon of a built-in type, where the set-up laid it out.
          if (source.iconResourceBundle.empty() && !source.primaryResourceURL && !source.nullPrimaryResource) {
            // Looked up only when the source sets no bundle, no resource URL and no null resource,
            // so a scripted source is not overridden by the system icon.
            const std::string file = coreTypeIconFile(type);
            const fs::path icon = impl->coreTypes / "Contents" / "Resources" / file;
            struct stat status {};
            // A type without a built-in file name gives an empty string and is left alone. lstat
            // does not follow links, so a symbolic link in that place is not used, nor is a
            // missing file; the resource then has no URL.
            if (!file.empty() && ::lstat(icon.c_str(), &status) == 0 && S_ISREG(status.st_mode))
              source.primaryResourceURL = icon;
          }
          break;
        }
        case RecordKind::none: break;
      }
    } else if (key.starts_with("bundle:")) {
      // An identifier that is not registered leaves the record nil, whereas an unregistered URL
      // below gets the generic record.
      auto app = impl->applications.find(key.substr(7));
      if (app != impl->applications.end())
        record = app->second.spec.showsGenericIcon ? genericApplicationRecord() : applicationRecord(app->second);
    } else if (key.starts_with("url:")) {
      const auto* app = impl->applicationAtPath(key.substr(4));
      // An application record needs both a registration at this path and an application that does
      // not show the generic icon; either one failing gives the generic record.
      record = app && !app->spec.showsGenericIcon ? applicationRecord(*app) : genericApplicationRecord();
    }
    // The newer interface unless the source asks for another one. The choice of class is what
    // makes methods present or missing for the bridge.
    std::shared_ptr<objc::Class> cls = newerProvider;
    if (source.interface == ProviderInterface::older) cls = olderProvider;
    if (source.interface == ProviderInterface::newerWithoutBadge) cls = incompleteProvider;
    auto provider = std::make_shared<Provider>(cls);
    provider->record = record;
    provider->databaseUUID = impl->databaseUUID;
    provider->sequence = impl->sequence;
    provider->source = source;
    return provider;
  };

  auto iconKeyOf = [](const Id& self) -> std::string {
    auto icon = objc::as<Icon>(self);
    // Raising here while a caller holds the lock is fine for the lock: the guard releases it as
    // the exception passes.
    if (!icon) raise("not an icon");
    return icon->key;
  };

  // ISImageDescriptor
  classMethod(descriptorClass, "icnsImageDescriptors", "@", {}, [=](SimulatedIconServices&, const Id&, std::vector<Value>&) -> Value {
    std::vector<DescriptorSpec> specs;
    {
      std::lock_guard lock(impl->mutex);
      // Copied so that the descriptor objects are built after the lock is released.
      specs = impl->descriptors;
    }
    std::vector<Id> objects;
    for (const auto& spec : specs) objects.push_back(descriptorObject(spec));
    return runtime->array(std::move(objects));
  });
  instance(descriptorClass, "size", "{CGSize=dd}", {}, [](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    auto d = objc::as<Descriptor>(self);
    return objc::CGSize{d->spec.width, d->spec.height};
  });
  instance(descriptorClass, "scale", "d", {}, [](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return objc::as<Descriptor>(self)->spec.scale;
  });

  // Icons
  auto initIcon = [=](const char* prefix, bool url) {
    // The method does not fill in the receiver it is sent to; it answers a newly made icon of the
    // class that fits the prefix, or nil for an unusable argument.
    return [=](SimulatedIconServices& world, const Id&, std::vector<Value>& args) -> Value {
      // An icon of an application is a look-up: bundles installed or removed since are seen first.
      if (url || std::string_view(prefix) == "bundle:") world.lookUpInstalledApplications();
      Id argument = objc::idValue(args[0]);
      std::string key;
      if (url) {
        auto u = objc::as<objc::URLObject>(argument);
        // Web URLs, empty paths and objects that are not URLs make no icon.
        if (!u || !u->isFileURL || u->path.empty()) return Id();
        std::error_code error;
        // Brings different spellings of one location to one key: with no links involved,
        // "/Applications/./Notes.app" becomes "url:/Applications/Notes.app". The path need not
        // exist. When it cannot be resolved, the path is used as given.
        fs::path canonical = fs::weakly_canonical(u->path, error);
        key = std::string(prefix) + (error ? u->path : canonical.string());
      } else {
        auto s = objc::as<objc::StringObject>(argument);
        if (!s || s->value.empty()) return Id();
        key = std::string(prefix) + s->value;
      }
      std::shared_ptr<objc::Class> cls =
          std::string(prefix) == "bundle:" ? bundleIdentifierIconClass : url ? bundleIconClass : typeIconClass;
      return std::make_shared<Icon>(cls, key);
    };
  };
  instance(bundleIdentifierIconClass, "initWithBundleIdentifier:", "@", {"@"}, initIcon("bundle:", false));
  instance(bundleIconClass, "initWithBundleURL:", "@", {"@"}, initIcon("url:", true));
  instance(typeIconClass, "initWithType:", "@", {"@"}, initIcon("type:", false));

  instance(iconClass, "_identity", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    std::string identity;
    {
      std::lock_guard lock(impl->mutex);
      // Asked for by key at each message, so an identity changed between two calls shows in the
      // second.
      identity = impl->identityOf(iconKeyOf(self));
    }
    return runtime->uuid(identity);
  });
  // Works in two steps: the unit UUIDs are settled under the lock, then the missing files are
  // written without it, so file work does not hold up other messages.
  instance(iconClass, "prepareImagesForImageDescriptors:", "v", {"@"},
           [=, this](SimulatedIconServices&, const Id& self, std::vector<Value>& args) -> Value {
             const std::string key = iconKeyOf(self);
             auto elements = objc::idValue(args[0]) ? objc::idValue(args[0])->enumerate() : std::nullopt;
             // Nil and objects that cannot be enumerated raise; an empty array is accepted and
             // still marks the icon as prepared.
             if (!elements) raise("descriptors must be an array");
             std::vector<std::pair<std::string, DescriptorSpec>> toWrite;
             {
               std::lock_guard lock(impl->mutex);
               impl->prepared.insert(key);
               // Icons that share units resolve to one group, so preparing either of them leads to
               // the same unit files.
               const std::string group = impl->groupOf(key);
               for (const Id& element : *elements) {
                 auto d = objc::as<Descriptor>(element);
                 // Null objects and descriptors without geometry are skipped, and the rest of the
                 // array is still prepared.
                 if (!d || d->spec.withoutGeometry) continue;
                 toWrite.emplace_back(impl->unit(group, slotName(d->spec.width, d->spec.height, d->spec.scale)), d->spec);
               }
             }
             for (const auto& [uuid, spec] : toWrite) {
               std::error_code error;
               // A unit that is already there is left untouched. If the check itself fails, the
               // file counts as missing and a write is attempted.
               if (!fs::exists(unitPath(uuid), error)) materialize(uuid, spec);
             }
             return std::monostate{};
           });
  instance(iconClass, "imageForDescriptor:", "@", {"@"},
           [=](SimulatedIconServices&, const Id& self, std::vector<Value>& args) -> Value {
             auto slot = slotOf(objc::idValue(args[0]));
             if (!slot) return Id();
             std::lock_guard lock(impl->mutex);
             const std::string key = iconKeyOf(self);
             // A placeholder image carries the icon's identity instead of its unit UUID, so a
             // caller comparing the two can tell it from a real entry. The unit itself stays in
             // the cache and can still be found.
             const std::string uuid = impl->placeholderOf(key) ? impl->identityOf(key) : impl->unit(impl->groupOf(key), *slot);
             return std::make_shared<Image>(imageClass, uuid);
           });
  // Serves both selectors below; the fallback flag of the second one is not looked at.
  auto provide = [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value { return makeProvider(iconKeyOf(self)); };
  instance(iconClass, "makeResourceProvider", "@", {}, provide);
  instance(iconClass, "_makeResourceProviderAllowIconResourceFallback:", "@", {"c"}, provide);

  // Resource providers
  instance(providerBase, "record", "@", {}, [](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return objc::as<Provider>(self)->record;
  });
  instance(providerBase, "lsDatabaseUUID", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return runtime->uuid(objc::as<Provider>(self)->databaseUUID);
  });
  instance(providerBase, "lsDatabaseSequenceNumber", "Q", {}, [](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return objc::as<Provider>(self)->sequence;
  });
  // A null object in place of the resource is one case, a resource without a URL another. The
  // third case, no entry at all, is decided in resourcesByResourceKey.
  auto primaryResource = [=](const Provider& provider) -> Id {
    if (provider.source.nullPrimaryResource) return runtime->null();
    return std::make_shared<Resource>(resourceClass, provider.source.primaryResourceURL);
  };
  instance(providerBase, "resourcesByResourceKey", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    const auto& provider = *objc::as<Provider>(self);
    std::vector<std::pair<Id, Id>> entries;
    // Leaving the entry out wins over a null resource here. iconResource does not look at this
    // setting and still answers the primary resource.
    if (!provider.source.withoutPrimaryResource) entries.emplace_back(runtime->string(kPrimaryResourceKey), primaryResource(provider));
    // A count of 2 adds "kISExtraResource0" and "kISExtraResource1", both without a URL.
    for (int i = 0; i < provider.source.extraResources; ++i)
      entries.emplace_back(runtime->string("kISExtraResource" + std::to_string(i)), std::make_shared<Resource>(resourceClass, std::nullopt));
    if (!provider.source.extraResourceKey.empty())
      entries.emplace_back(runtime->string(provider.source.extraResourceKey), std::make_shared<Resource>(resourceClass, std::nullopt));
    return runtime->dictionary(std::move(entries));
  });
  instance(providerBase, "customRecipe", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return objc::as<Provider>(self)->source.customRecipe ? runtime->string("recipe") : Id();
  });
  instance(providerBase, "decorationResources", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    if (!objc::as<Provider>(self)->source.decorated) return Id();
    return runtime->array({std::make_shared<Resource>(resourceClass, std::nullopt)});
  });
  instance(providerBase, "iconResource", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return primaryResource(*objc::as<Provider>(self));
  });
  // The resolving methods have nothing to do, because makeProvider has already settled all the
  // provider's values. They exist so that the bridge can send them.
  auto nothing = [](SimulatedIconServices&, const Id&, std::vector<Value>&) -> Value { return std::monostate{}; };
  auto badgeResource = [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return objc::as<Provider>(self)->source.badge ? Id(std::make_shared<Resource>(resourceClass, std::nullopt)) : Id();
  };
  auto noRecipe = [](SimulatedIconServices&, const Id&, std::vector<Value>&) -> Value { return Id(); };
  instance(newerProvider, "resolveIconResource", "v", {}, nothing);
  instance(newerProvider, "suggestedRecipe", "@", {}, noRecipe);
  instance(newerProvider, "badgeResource", "@", {}, badgeResource);
  // badgeResource is deliberately not added to this class; the loop below gives it the older
  // methods, so it answers parts of both interfaces.
  instance(incompleteProvider, "resolveIconResource", "v", {}, nothing);
  instance(incompleteProvider, "suggestedRecipe", "@", {}, noRecipe);
  for (const auto& cls : {olderProvider, incompleteProvider}) {
    instance(cls, "resolveResources", "v", {}, nothing);
    instance(cls, "isDocumentBadge", "c", {}, [](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
      return objc::as<Provider>(self)->source.badge;
    });
    instance(cls, "templateIconResource", "@", {}, noRecipe);
  }
  instance(resourceClass, "url", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    auto resource = objc::as<Resource>(self);
    return resource->url ? runtime->fileURL(resource->url->string()) : Id();
  });

  // Records
  instance(applicationRecordClass, "URL", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return runtime->fileURL(objc::as<ApplicationRecord>(self)->path.string());
  });
  instance(applicationRecordClass, "bundleIdentifier", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return runtime->string(objc::as<ApplicationRecord>(self)->bundleIdentifier);
  });
  instance(applicationRecordClass, "claimRecords", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    auto record = objc::as<ApplicationRecord>(self);
    std::vector<Id> claims;
    for (const ClaimSpec& spec : record->claims) {
      auto claim = std::make_shared<ClaimRecord>(claimRecordClass);
      claim->typeIdentifiers = spec.typeIdentifiers;
      // A claim that sets no bundle takes its icon from the application itself. One set to an
      // empty path keeps it and answers a nil URL.
      claim->iconResourceBundle = spec.iconResourceBundle.value_or(record->path);
      claims.push_back(claim);
    }
    return runtime->array(std::move(claims));
  });
  classMethod(applicationRecordClass, "enumeratorWithOptions:", "@", {"Q"}, [=](SimulatedIconServices& world, const Id&, std::vector<Value>&) -> Value {
    // Done before the lock is taken, because the look-up takes it itself and may write store units
    // in between.
    world.lookUpInstalledApplications();
    std::vector<Id> records;
    std::lock_guard lock(impl->mutex);
    for (const auto& [identifier, app] : impl->applications) records.push_back(applicationRecord(app));
    // Extra records have an identifier but no path and no claims. A count of 2 adds
    // "com.example.extra0" and "com.example.extra1" after the registered applications.
    for (std::size_t i = 0; i < impl->extraRecords; ++i) {
      auto record = std::make_shared<ApplicationRecord>(applicationRecordClass);
      record->bundleIdentifier = "com.example.extra" + std::to_string(i);
      records.push_back(record);
    }
    // The records are made up front, so an application registered or dropped during the
    // enumeration does not change it.
    return Id(std::make_shared<Enumerator>(enumeratorClass, std::move(records)));
  });
  instance(claimRecordClass, "typeIdentifiers", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    std::vector<Id> types;
    for (const auto& type : objc::as<ClaimRecord>(self)->typeIdentifiers) types.push_back(runtime->string(type));
    return runtime->array(std::move(types));
  });
  instance(claimRecordClass, "iconResourceBundleURL", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return fileURLOrNil(objc::as<ClaimRecord>(self)->iconResourceBundle);
  });
  instance(declaredTypeRecordClass, "identifier", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return runtime->string(objc::as<DeclaredTypeRecord>(self)->identifier);
  });
  instance(declaredTypeRecordClass, "iconResourceBundleURL", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return fileURLOrNil(objc::as<DeclaredTypeRecord>(self)->iconResourceBundle);
  });

  // UTType
  auto typeObject = [=](const std::string& identifier) -> Id {
    // Reads the type table without locking, so callers must hold the lock. An identifier that is
    // not in the table still gives an object, one that is neither declared nor conforming to item.
    auto it = impl->types.find(identifier);
    const bool declared = it != impl->types.end() && it->second.declared;
    const bool item = it != impl->types.end() && it->second.conformsToItem;
    return std::make_shared<TypeObject>(typeClass, identifier, declared, item);
  };
  classMethod(typeClass, "typeWithIdentifier:", "@", {"@"}, [=](SimulatedIconServices&, const Id&, std::vector<Value>& args) -> Value {
    auto s = objc::as<objc::StringObject>(objc::idValue(args[0]));
    // Nil is the answer for a missing or empty identifier, not for an unknown one.
    if (!s || s->value.empty()) return Id();
    std::lock_guard lock(impl->mutex);
    return typeObject(s->value);
  });
  classMethod(typeClass, "_enumerateAllDeclaredTypesUsingBlock:", "v", {"@?"},
              [=](SimulatedIconServices&, const Id&, std::vector<Value>& args) -> Value {
                auto block = objc::as<objc::BlockObject>(objc::idValue(args[0]));
                if (!block) raise("no block");
                // Gathered under the lock and handed to the block after its release, since the
                // block may send messages that take the lock again. Types added meanwhile are not
                // seen by this enumeration.
                std::vector<Id> types;
                {
                  std::lock_guard lock(impl->mutex);
                  // The table can also hold a type that was merely given an icon source, so the
                  // declared flag has to be checked.
                  for (const auto& [identifier, state] : impl->types)
                    if (state.declared) types.push_back(typeObject(identifier));
                  for (std::size_t i = 0; i < impl->extraDeclared; ++i)
                    types.push_back(std::make_shared<TypeObject>(typeClass, "com.example.generated." + std::to_string(i), true, true));
                  if (!impl->extraDeclaredIdentifier.empty())
                    types.push_back(std::make_shared<TypeObject>(typeClass, impl->extraDeclaredIdentifier, true, true));
                }
                bool stop = false;
                for (const Id& type : types) {
                  block->body(type, &stop);
                  // The block sets the flag to end the walk; it is read after each call, so the
                  // type that set it is the last one delivered.
                  if (stop) break;
                }
                return std::monostate{};
              });
  instance(typeClass, "identifier", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return runtime->string(objc::as<TypeObject>(self)->identifier);
  });
  instance(typeClass, "isDeclared", "c", {}, [](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return objc::as<TypeObject>(self)->declared;
  });
  instance(typeClass, "conformsToType:", "c", {"@"}, [](SimulatedIconServices&, const Id& self, std::vector<Value>& args) -> Value {
    auto type = objc::as<TypeObject>(self);
    auto other = objc::as<TypeObject>(objc::idValue(args[0]));
    if (!other) return false;
    // Just two relations are known: a type conforms to itself, and to "public.item" when its flag
    // says so. Asked about "public.data", a type with another identifier answers false even if it
    // is an item.
    return type->identifier == other->identifier || (other->identifier == "public.item" && type->conformsToItem);
  });

  // ISIconCache, its store and index
  classMethod(cacheClass, "defaultIconCache", "@", {}, [=](SimulatedIconServices&, const Id&, std::vector<Value>&) -> Value {
    std::lock_guard lock(impl->mutex);
    // Made once and kept, so repeated calls answer the same object. The store and index objects
    // below are new at each call, which is harmless as they hold no data.
    if (!impl->cache) impl->cache = std::make_shared<objc::Object>(cacheClass);
    return impl->cache;
  });
  instance(cacheClass, "store", "@", {}, [=](SimulatedIconServices&, const Id&, std::vector<Value>&) -> Value {
    return Id(std::make_shared<objc::Object>(storeClass));
  });
  instance(storeClass, "storeURL", "@", {}, [=](SimulatedIconServices&, const Id&, std::vector<Value>&) -> Value {
    std::lock_guard lock(impl->mutex);
    // Nil when the test has taken the URL away with setStoreURLText.
    return impl->storeURLText ? runtime->fileURL(*impl->storeURLText) : Id();
  });
  instance(cacheClass, "storeIndex", "@", {}, [=](SimulatedIconServices&, const Id&, std::vector<Value>&) -> Value {
    return Id(std::make_shared<objc::Object>(indexClass));
  });
  instance(indexClass, "invalidate", "v", {}, [](SimulatedIconServices& world, const Id&, std::vector<Value>&) -> Value {
    // Counted before the rewrite, so a request whose rewrite throws is still counted.
    world.indexInvalidations_.fetch_add(1);
    world.rewriteIndex();
    return std::monostate{};
  });
  instance(cacheClass, "cachePath", "@", {}, [=](SimulatedIconServices&, const Id&, std::vector<Value>&) -> Value {
    return runtime->string(impl->cacheDirectory.string());
  });
  instance(cacheClass, "findStoreUnitForIcon:descriptor:UUID:validationToken:", "c", {"@", "@", "^@", "^@"},
           [=, this](SimulatedIconServices&, const Id&, std::vector<Value>& args) -> Value {
             auto icon = objc::as<Icon>(objc::idValue(args[0]));
             auto slot = slotOf(objc::idValue(args[1]));
             // Stays null when the caller passes no place for the UUID; the answer is then given
             // by the return value alone. The token works the same way.
             objc::Id* uuidSlot = std::get_if<objc::Id*>(&args[2]) ? std::get<objc::Id*>(args[2]) : nullptr;
             objc::Id* tokenSlot = std::get_if<objc::Id*>(&args[3]) ? std::get<objc::Id*>(args[3]) : nullptr;
             // Leaves early, before the call is numbered, so the numbers a hook sees count lookups
             // with a usable icon and slot. The out slots are not written in this case.
             if (!icon || !slot) return false;
             std::function<std::optional<LookupAnswer>(const std::string&, const std::string&, std::uint64_t)> hook;
             std::uint64_t call;
             {
               std::lock_guard lock(impl->mutex);
               // One counter for the whole service, not one per icon or slot; the first lookup is
               // number 1.
               call = ++impl->lookupCalls;
               hook = impl->lookupHook;
             }
             std::optional<LookupAnswer> answer;
             // Called without the lock, so it may delete a unit or change the state between two
             // lookups.
             if (hook) answer = hook(icon->key, *slot, call);
             if (!answer) {
               std::string uuid;
               bool typeIcon = icon->key.starts_with("type:");
               {
                 std::lock_guard lock(impl->mutex);
                 uuid = impl->unit(impl->groupOf(icon->key), *slot);
               }
               std::error_code error;
               // A type icon is reported as found as soon as it has a unit UUID, even if its file
               // does not exist. Icons of applications need the file as well.
               const bool present = !uuid.empty() && (typeIcon || fs::exists(unitPath(uuid), error));
               answer = LookupAnswer{present, present ? uuid : ""};
             }
             // Written from the UUID text and not from the found flag, so a scripted answer can be
             // found with a nil UUID, or not found with a UUID filled in.
             if (uuidSlot) *uuidSlot = answer->uuid.empty() ? Id() : runtime->uuid(answer->uuid);
             if (tokenSlot) *tokenSlot = runtime->string("token");
             return answer->found;
           });

  // IFImage and ISStoreUnit
  auto bytesHook = [impl](std::string_view stage, Bytes bytes) {
    std::function<std::optional<Bytes>(std::string_view, const Bytes&)> hook;
    {
      std::lock_guard lock(impl->mutex);
      hook = impl->bytesHook;
    }
    // Runs on the copy taken above, outside the lock. Without a hook, or when it answers nothing,
    // the bytes pass through unchanged.
    if (hook) {
      if (auto replaced = hook(stage, bytes)) return std::move(*replaced);
    }
    return bytes;
  };
  instance(imageClass, "initWithCGImage:scale:", "@", {"^{CGImage=}", "d"},
           [=](SimulatedIconServices&, const Id&, std::vector<Value>& args) -> Value {
             const objc::CGImageRef* bitmap = std::get_if<objc::CGImageRef>(&args[0]);
             auto scale = objc::doubleValue(args[1]);
             // Written as a negated comparison so that a scale that is not a number is refused
             // too, along with those below 1.
             if (!bitmap || !*bitmap || !scale || !(*scale >= 1)) return Id();
             // A new UUID each time, so two images made from the same bitmap are still told apart.
             auto image = std::make_shared<Image>(imageClass, makeUUIDString());
             image->bitmap = *bitmap;
             image->scale = *scale;
             return Id(image);
           });
  instance(imageClass, "uuid", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    auto image = objc::as<Image>(self);
    // Text that makes no UUID object is answered as a string, so a test can hand the bridge an
    // answer of the wrong kind.
    if (auto uuid = runtime->uuid(image->uuid)) return uuid;
    return runtime->string(image->uuid);
  });
  instance(imageClass, "bitmapData", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    auto image = objc::as<Image>(self);
    if (!image->bitmap) return Id();
    const auto& bitmap = *image->bitmap;
    su::UnitImage header;  // the header alone; the pixels are appended without an intermediate copy
    header.scale = static_cast<std::uint32_t>(image->scale);
    // The header takes the logical size, which is pixels divided by scale: 64 pixels at scale 2
    // give 32.
    header.logicalWidth = static_cast<float>(static_cast<double>(bitmap.width) / image->scale);
    header.logicalHeight = static_cast<float>(static_cast<double>(bitmap.height) / image->scale);
    Bytes unit = su::makeTahoeFlatUnit(header);
    const ByteView pixels = bitmap.pixels();
    // The header was built without pixels, so the word at offset 4 has to be set to the byte count
    // of the pixels appended below; otherwise the unit would not describe its own length.
    su::writeWord(unit, 4, static_cast<std::uint32_t>(pixels.size()));
    // Makes room once, so appending a large bitmap does not move the buffer again.
    unit.reserve(unit.size() + pixels.size());
    unit.insert(unit.end(), pixels.begin(), pixels.end());
    return runtime->data(bytesHook("bitmapData", std::move(unit)));
  });
  classMethod(storeUnitClass, "storeUnitWithData:", "@", {"@"}, [=](SimulatedIconServices&, const Id&, std::vector<Value>& args) -> Value {
    auto data = objc::as<objc::DataObject>(objc::idValue(args[0]));
    // Nil for an argument that is not data. The content is not examined here; a unit made from
    // damaged bytes exists and is judged by isValid.
    if (!data) return Id();
    return Id(std::make_shared<StoreUnit>(storeUnitClass, data));
  });
  instance(storeUnitClass, "isValid", "c", {}, [](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    const Bytes& bytes = objc::as<StoreUnit>(self)->data->bytes;
    // The size is tested first, so the version word is read only when a whole header is there.
    // Units that are short or of another version pass on length alone: 29 bytes are enough, 28 are
    // not.
    if (bytes.size() < su::kVersion9HeaderSize || su::readWord(bytes, 0) != su::kVersion9) return bytes.size() > 28;
    // Added in 64 bits, because two large 32-bit words could wrap round to a small sum that
    // happens to match.
    const std::uint64_t declared = su::readWord(bytes, 4) + static_cast<std::uint64_t>(su::readWord(bytes, 8));
    // The lengths must match exactly: with words of 1000 and 24 the data must be the header plus
    // 1024 bytes, so a cut-off unit and one with bytes to spare both fail.
    return declared + su::kVersion9HeaderSize == bytes.size();
  });
  instance(storeUnitClass, "data", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    auto unit = objc::as<StoreUnit>(self);
    {
      std::lock_guard lock(impl->mutex);
      // Without a hook the very data object the unit was made from is answered and nothing is
      // copied. The lock is released before the hooked path, because bytesHook takes it again.
      if (!impl->bytesHook) return Id(unit->data);
    }
    return runtime->data(bytesHook("storeUnitData", unit->data->bytes));
  });
  (void)recordBase;
}

}  // namespace quillet::platform::iconservices
