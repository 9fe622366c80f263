// The simulated IconServices' state file is written and read from one field list per record. This test keeps the
// earlier writers and readers: the descriptor's, as it stood with its fields listed in the writer and again in the
// reader, and the whole state's (its applications, claims, types, sources and icons listed key by key in the writer
// and again in the reader), and shows through the state's public encoder and decoder that the lists give the same
// state file bytes and the same state or the same failure (its type and its text), over the states of the tests, a
// generated set and every document near each of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <cmath>
#include <iterator>
#include <iostream>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/JsonRecordReader.h"
#include "platform/iconservices/ObjectRuntime.h"
#include "platform/iconservices/SimulatedIconServicesState.h"
#include "support/FieldListChecks.h"
#include "support/NearDocuments.h"

namespace quillet::platform::iconservices {
namespace {

using nlohmann::json;

// ---- the earlier writer and reader of a descriptor, as they were ----

struct EarlierDescriptor {
  // nlohmann's default object sorts its keys, so the order of the pairs here does not reach the
  // file: the text has height, isNull, scale, width, withoutGeometry.
  static json encode(const DescriptorSpec& d) {
    return {{"width", d.width}, {"height", d.height}, {"scale", d.scale}, {"isNull", d.isNull},
            {"withoutGeometry", d.withoutGeometry}};
  }
  // What the state's reader made of one descriptor: the descriptor, or the failure's type and text.
  static std::string read(const json& d) {
    // Braced initialisers are evaluated from left to right, so width is read first and
    // withoutGeometry last. With several bad members the failure is that of the first in this
    // order. get<double>() takes an integer such as 16 as well as a real, while get<bool>()
    // refuses 0 and 1.
    try {
      const DescriptorSpec descriptor{d.at("width").get<double>(), d.at("height").get<double>(),
                                      d.at("scale").get<double>(), d.at("isNull").get<bool>(),
                                      d.at("withoutGeometry").get<bool>()};
      // The range check follows the five reads, so a flag of the wrong kind is reported ahead of a
      // number that is not finite.
      if (!std::isfinite(descriptor.width) || !std::isfinite(descriptor.height) || !std::isfinite(descriptor.scale))
        throw std::runtime_error("a descriptor out of range");
      return text(descriptor);
    } catch (const json::exception& error) {
      // A json::exception is not a std::runtime_error, and readNow() expects the latter from the
      // decoder. Without this change of type the type names would differ on the same text.
      return failure(std::runtime_error(error.what()));
    } catch (const std::runtime_error& error) {
      return failure(error);
    }
  }
  // Gives the fields in a fixed order as one array, for example [16.0,16.0,1.0,false,false].
  // Comparing these texts also tells -0.0 from 0.0, which == on doubles would not.
  static std::string text(const DescriptorSpec& d) {
    return json({d.width, d.height, d.scale, d.isNull, d.withoutGeometry}).dump();
  }
  // typeid on a reference to a polymorphic object gives the type that was thrown, so a class
  // derived from std::runtime_error does not pass for it. The name differs between compilers, but
  // it is only compared with another from the same run.
  static std::string failure(const std::exception& error) {
    return std::string(typeid(error).name()) + " " + error.what();
  }
};

// Starts from a fresh state so that the other parts a decoder asks for are there. The fresh
// descriptors are replaced completely, also by an empty list.
ServiceState stateWith(const std::vector<DescriptorSpec>& descriptors) {
  ServiceState state = ServiceState::fresh();
  state.sequence = 12;
  state.descriptors = descriptors;
  return state;
}

// The state's decoder on a state whose only descriptor is `descriptor`, in the form EarlierDescriptor::read gives.
std::string readNow(const json& descriptor) {
  // The descriptor is put into the document as JSON and the document is written out again, so it
  // reaches decodeState() as text and takes the whole public path.
  json document = json::parse(encodeState(stateWith({})));
  document["descriptors"] = json::array({descriptor});
  try {
    const ServiceState state = decodeState(document.dump());
    // A descriptor that was dropped or doubled gives a text of its own, which does not match what
    // read() returns. The check also keeps front() off an empty vector.
    if (state.descriptors.size() != 1) return "descriptors: " + std::to_string(state.descriptors.size());
    return EarlierDescriptor::text(state.descriptors.front());
  } catch (const std::runtime_error& error) {
    return EarlierDescriptor::failure(error);
  }
}

// Returns how many documents were compared, the given one included, so that a test can require a
// minimum. Where two members are bad at once, equal failure texts also show that both readers meet
// the same one first.
std::size_t compareReading(const json& descriptor) {
  std::vector<json> documents{descriptor};
  for (json& changed : quillet::testing::oneChangeAway(descriptor)) documents.push_back(std::move(changed));
  for (json& changed : quillet::testing::twoMembersWrong(descriptor)) documents.push_back(std::move(changed));
  // The earlier reader gets the document as the state's parser gives it (which reads -0.0 as the integer 0).
  for (const json& document : documents)
    EXPECT_EQ(readNow(document), EarlierDescriptor::read(platform::json::parse(document.dump()))) << document;
  return documents.size();
}

// The earlier state file bytes: the state's document with its descriptors as the earlier writer wrote them.
std::string earlierStateText(const ServiceState& state) {
  // The rest of the document comes from encodeState() itself, so a comparison with this text says
  // something about the descriptors alone. EarlierState::encode covers the other keys.
  json document = json::parse(encodeState(state));
  json descriptors = json::array();
  for (const DescriptorSpec& d : state.descriptors) descriptors.push_back(EarlierDescriptor::encode(d));
  document["descriptors"] = std::move(descriptors);
  return document.dump(1) + "\n";
}

// ---- the earlier writer and reader of the whole state, as they were ----

struct EarlierState {
  static const char* recordText(RecordKind kind) {
    switch (kind) {
      case RecordKind::application: return "application";
      case RecordKind::claim: return "claim";
      case RecordKind::declaredType: return "declaredType";
      case RecordKind::none: return "none";
    }
    // Reached by a value outside the enumerators. It is written as none and so reads back as
    // RecordKind::none.
    return "none";
  }
  // Inverse of recordText() for its four texts, compared exactly and with case. Other text throws;
  // it does not fall back to none as the writer does.
  static RecordKind recordKind(const std::string& text) {
    if (text == "application") return RecordKind::application;
    if (text == "claim") return RecordKind::claim;
    if (text == "declaredType") return RecordKind::declaredType;
    if (text == "none") return RecordKind::none;
    throw std::runtime_error("unknown record kind");
  }
  static const char* interfaceText(ProviderInterface interface) {
    switch (interface) {
      case ProviderInterface::newer: return "newer";
      case ProviderInterface::older: return "older";
      case ProviderInterface::newerWithoutBadge: return "newerWithoutBadge";
    }
    return "newer";
  }
  static ProviderInterface providerInterface(const std::string& text) {
    if (text == "newer") return ProviderInterface::newer;
    if (text == "older") return ProviderInterface::older;
    if (text == "newerWithoutBadge") return ProviderInterface::newerWithoutBadge;
    throw std::runtime_error("unknown provider interface");
  }
  // Two failures can come from here: a value that is not a string throws nlohmann's type error
  // from get(), while a string that does not parse gives "not a UUID".
  static std::array<std::uint8_t, 16> uuidBytes(const json& value) {
    auto parsed = objc::parseUUID(value.get<std::string>());
    if (!parsed) throw std::runtime_error("not a UUID");
    return *parsed;
  }
  // Eight keys are written for each source and four more only when they hold something.
  // decodeSource() mirrors this: the eight are required there, and a missing one of the four reads
  // as empty or unset.
  static json encodeSource(const TypeIconSource& source) {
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
    // The test is whether the optional is set, not whether the path is empty. A set but empty path
    // is written as "" and reads back as set, whereas an empty iconResourceBundle is left out.
    if (source.primaryResourceURL) out["primaryResourceURL"] = source.primaryResourceURL->string();
    if (!source.extraResourceKey.empty()) out["extraResourceKey"] = source.extraResourceKey;
    return out;
  }
  static TypeIconSource decodeSource(const json& in) {
    TypeIconSource source;
    // The order of these statements decides which failure is reported when more than one key is
    // bad: record, interface, extraResources, then the flags.
    source.record = recordKind(in.at("record").get<std::string>());
    source.interface = providerInterface(in.at("interface").get<std::string>());
    // nlohmann's get<std::int32_t>() would turn 4294967296 into 0 without complaint, so putting it
    // in place of required() could change which documents are accepted.
    source.extraResources = static_cast<int>(platform::json::required<std::int32_t>(in, "extraResources"));
    source.nullPrimaryResource = in.at("nullPrimaryResource").get<bool>();
    source.withoutPrimaryResource = in.at("withoutPrimaryResource").get<bool>();
    source.badge = in.at("badge").get<bool>();
    source.customRecipe = in.at("customRecipe").get<bool>();
    source.decorated = in.at("decorated").get<bool>();
    // value() gives the default only when the key is missing. A key that is present with null or a
    // number throws a type error, so null is not another way to write empty.
    source.applicationBundleIdentifier = in.value("application", std::string());
    source.iconResourceBundle = in.value("iconResourceBundle", std::string());
    // contains() is true for a null as well, so a null primaryResourceURL fails in get() and is
    // not read as an unset path.
    if (in.contains("primaryResourceURL")) source.primaryResourceURL = in.at("primaryResourceURL").get<std::string>();
    source.extraResourceKey = in.value("extraResourceKey", std::string());
    return source;
  }
  static std::string encode(const ServiceState& state) {
    // Starting from json::array(), or json::object() further down, makes an empty collection come
    // out as [] or {}; a default json would be written as null.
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
    for (const DescriptorSpec& d : state.descriptors) descriptors.push_back(EarlierDescriptor::encode(d));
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
    // An unset store URL is written as an explicit null, unlike the optional keys of a source, and
    // decode() insists on the key being present.
    out["storeURL"] = state.storeURLText ? json(*state.storeURLText) : json(nullptr);
    return out.dump(1) + "\n";
  }
  // Reads the keys in a fixed order, from format through the UUIDs and the collections to
  // storeURL, and stops at the first failure. That order is part of what is compared, since a
  // document with two bad keys gives the text of the one met first.
  static ServiceState decode(const std::string& text) {
    try {
      const json in = platform::json::parse(text);
      // is_object() has to come first, because value() on an array throws a type error with
      // another text. A format that is present but not a string, as in {"format":5}, still fails
      // inside value() with nlohmann's text and not with the one below.
      if (!in.is_object() || in.value("format", std::string()) != kStateFormat)
        throw std::runtime_error("not a state of this format");
      ServiceState state;
      state.seed = uuidBytes(in.at("seed"));
      state.databaseUUID = uuidBytes(in.at("databaseUUID"));
      state.sequence = platform::json::required<std::uint64_t>(in, "sequence");
      // Iteration follows nlohmann's rules for each kind: null has no elements and so reads as no
      // applications, an object is walked by its values, and a text or number is visited once and
      // then fails in at().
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
        // Checked after the claims, so a bad claim is reported ahead of an empty identifier in the
        // same application.
        if (app.spec.bundleIdentifier.empty()) throw std::runtime_error("an application without identifier");
        // A later application with the same identifier replaces the earlier one. std::move is only
        // a cast, so the subscript has used the identifier before the assignment empties app.
        state.applications[app.spec.bundleIdentifier] = std::move(app);
      }
      // items() on an array gives the indexes as keys, so a well-formed first element would become
      // the type "0"; null gives no types. Within an entry, declared is read first, then
      // conformsToItem, then the source.
      for (const auto& [identifier, t] : in.at("types").items())
        state.types[identifier] = ServiceState::TypeState{t.at("declared").get<bool>(),
                                                          t.at("conformsToItem").get<bool>(), decodeSource(t.at("source"))};
      for (const auto& [key, i] : in.at("icons").items())
        state.icons[key] = ServiceState::IconState{i.value("identity", std::string()), i.at("placeholder").get<bool>(),
                                                   i.value("unitGroup", std::string())};
      // The conversion to a std::map requires a JSON object, so null fails here, while null for
      // applications, types, icons or descriptors reads as none.
      state.units = in.at("units").get<std::map<std::string, std::map<std::string, std::string>>>();
      // Drops whatever descriptors a default-constructed state holds; otherwise those from the
      // text would be added behind them.
      state.descriptors.clear();
      for (const json& d : in.at("descriptors")) {
        const DescriptorSpec descriptor{d.at("width").get<double>(), d.at("height").get<double>(),
                                        d.at("scale").get<double>(), d.at("isNull").get<bool>(),
                                        d.at("withoutGeometry").get<bool>()};
        if (!std::isfinite(descriptor.width) || !std::isfinite(descriptor.height) || !std::isfinite(descriptor.scale))
          throw std::runtime_error("a descriptor out of range");
        state.descriptors.push_back(descriptor);
      }
      state.extraRecords = platform::json::required<std::uint64_t>(in, "extraRecords");
      state.extraDeclared = platform::json::required<std::uint64_t>(in, "extraDeclared");
      state.extraDeclaredIdentifier = in.at("extraDeclaredIdentifier").get<std::string>();
      state.liveUnitKind = platform::json::required<std::uint32_t>(in, "liveUnitKind");
      // at() refuses a document without storeURL. A null leaves storeURLText as the default state
      // has it, and a number fails in get().
      const json& store = in.at("storeURL");
      if (!store.is_null()) state.storeURLText = store.get<std::string>();
      return state;
    } catch (const json::exception& error) {
      // Library failures leave as a plain std::runtime_error, here and in the next handler, so
      // callers see one type. The runtime_errors thrown above, such as "unknown record kind", pass
      // through unchanged.
      throw std::runtime_error(error.what());
    } catch (const platform::json::DecodingError& error) {
      throw std::runtime_error(error.wording());
    }
  }
  // Everything a read state holds, as a text: the earlier writer's bytes of it, and each application's key beside
  // its identifier (the writer writes the key).
  static std::string text(const ServiceState& state) {
    std::string out = encode(state);
    for (const auto& [key, app] : state.applications) out += key + "=" + app.spec.bundleIdentifier + "\n";
    return out;
  }
  // What a decoder made of a text: the state, or the failure's type and text.
  template <class Decode>
  static std::string reading(const Decode& decode, const std::string& text) {
    // Catching std::exception lets a decoder that throws another type be compared by that type's
    // name rather than end the test.
    try {
      return EarlierState::text(decode(text));
    } catch (const std::exception& error) {
      return EarlierDescriptor::failure(error);
    }
  }
};

// The states of the state's tests: a fresh one, and one with what the simulator's tests register (applications
// with and without claims and bundles of their own, types of every source, icons with identities, placeholders and
// shared units, a store answering no URL, the live unit kinds).
std::vector<ServiceState> testStates() {
  // The order matters to the caller: the fresh state comes first and is compared without the
  // changes inside each object, and the state at index 1 is the base of the odd documents.
  std::vector<ServiceState> states;
  states.push_back(ServiceState::fresh());
  // The rest beside two of the well-known types (the fresh state above holds them all).
  const ServiceState fresh = ServiceState::fresh();
  ServiceState state;
  state.seed = fresh.seed;
  state.databaseUUID = fresh.databaseUUID;
  // at() throws if a fresh state lacks one of the two, instead of adding an empty type. public.png
  // has to be here because only its source is replaced further down; its two flags stay those of
  // the fresh state.
  for (const char* type : {"public.png", "public.folder"}) state.types[type] = fresh.types.at(type);
  state.sequence = 7;
  ServiceState::ApplicationState app;
  app.spec = ApplicationSpec{"com.example.Viewer", "Viewer",
                             {ClaimSpec{{"public.png", "public.jpeg"}, std::nullopt},
                              ClaimSpec{{"com.example.doc"}, std::filesystem::path("/Applications/Viewer.app/Contents/Resources/Doc.bundle")}},
                             false};
  app.path = "/Applications/Viewer.app";
  state.applications[app.spec.bundleIdentifier] = app;
  ServiceState::ApplicationState generic;
  generic.spec = ApplicationSpec{"com.example.Generic", "Generic", {}, true};
  generic.path = "/Applications/Generic.app";
  generic.fromBundle = true;
  state.applications[generic.spec.bundleIdentifier] = generic;
  TypeIconSource fromApplication;
  fromApplication.record = RecordKind::application;
  fromApplication.applicationBundleIdentifier = "com.example.Viewer";
  fromApplication.interface = ProviderInterface::older;
  fromApplication.extraResources = 2;
  fromApplication.extraResourceKey = "kISExtra";
  state.types["com.example.doc"] = ServiceState::TypeState{true, true, fromApplication};
  TypeIconSource claimed;
  claimed.record = RecordKind::claim;
  claimed.iconResourceBundle = "/Applications/Viewer.app/Contents/Resources/Doc.bundle";
  claimed.primaryResourceURL = std::filesystem::path("/Applications/Viewer.app/Contents/Resources/Doc.icns");
  claimed.interface = ProviderInterface::newerWithoutBadge;
  claimed.badge = true;
  claimed.decorated = true;
  state.types["public.png"].source = claimed;
  TypeIconSource none;
  none.record = RecordKind::none;
  none.nullPrimaryResource = true;
  none.withoutPrimaryResource = true;
  none.customRecipe = true;
  state.types["com.example.undeclared"] = ServiceState::TypeState{false, false, none};
  // The first icon has an identity and no group, the second the reverse, so each of the two
  // optional keys is once written and once left out.
  state.icons["com.example.Viewer"] = ServiceState::IconState{"4F1A0C2E-8B7D-4C55-9E21-6A3B0D9F7C11", false, ""};
  state.icons["public.png"] = ServiceState::IconState{"", true, "com.example.Viewer"};
  state.units["com.example.Viewer"] = {{"16x16@1", "0B5D3C1A-2E4F-4A6B-8C7D-9E0F1A2B3C4D"}};
  state.extraRecords = 40;
  state.extraDeclared = 3;
  state.extraDeclaredIdentifier = "com.example.extra";
  state.storeURLText = std::nullopt;
  state.liveUnitKind = 12;
  state.descriptors = {{16, 16, 1, false, false}, {}, {32, 32, 2, true, false}};
  states.push_back(state);
  return states;
}

// A generated state: every record of it, each field at its edges.
ServiceState generatedState(quillet::testing::FieldValues& values) {
  ServiceState state;
  state.seed[0] = static_cast<std::uint8_t>(values.below(256));
  state.databaseUUID[15] = static_cast<std::uint8_t>(values.below(256));
  state.sequence = values.integer<std::uint64_t>();
  const auto path = [&values]() -> std::filesystem::path { return values.text(); };
  for (std::size_t i = values.below(3); i > 0; --i) {
    ServiceState::ApplicationState app;
    // The prefix keeps the identifier from being empty, which the decoder refuses, and the number
    // keeps two applications apart when values.text() repeats.
    app.spec.bundleIdentifier = "com.example.App" + std::to_string(i) + values.text();
    app.spec.name = values.text();
    app.spec.showsGenericIcon = values.chance();
    app.path = path();
    app.fromBundle = values.chance();
    app.spec.claims = values.some<ClaimSpec>([&] {
      ClaimSpec claim;
      claim.typeIdentifiers = values.some<std::string>([&] { return values.text(); });
      if (values.chance()) claim.iconResourceBundle = path();
      return claim;
    });
    state.applications[app.spec.bundleIdentifier] = std::move(app);
  }
  static const RecordKind kinds[] = {RecordKind::application, RecordKind::claim, RecordKind::declaredType,
                                     RecordKind::none};
  static const ProviderInterface interfaces[] = {ProviderInterface::newer, ProviderInterface::older,
                                                 ProviderInterface::newerWithoutBadge};
  for (std::size_t i = values.below(3); i > 0; --i) {
    TypeIconSource source;
    source.record = kinds[values.below(std::size(kinds))];
    source.interface = interfaces[values.below(std::size(interfaces))];
    source.applicationBundleIdentifier = values.text();
    source.iconResourceBundle = path();
    if (values.chance()) source.primaryResourceURL = path();
    source.extraResources = values.integer<std::int32_t>();
    source.extraResourceKey = values.text();
    source.nullPrimaryResource = values.chance();
    source.withoutPrimaryResource = values.chance();
    source.badge = values.chance();
    source.customRecipe = values.chance();
    source.decorated = values.chance();
    // Since C++17 the right side of an assignment is evaluated before the subscript, so the two
    // flags are drawn before the text of the key. Changing the order of the draws changes which
    // states a seed produces.
    state.types["public.type" + std::to_string(i) + values.text()] =
        ServiceState::TypeState{values.chance(), values.chance(), source};
  }
  for (std::size_t i = values.below(3); i > 0; --i)
    state.icons[values.text() + std::to_string(i)] = ServiceState::IconState{values.text(), values.chance(), values.text()};
  for (std::size_t i = values.below(2); i > 0; --i)
    state.units[values.text()] = {{values.text(), values.text()}};
  // The numbers are fixed and only the flags vary; the descriptor test below goes through a wider
  // set of numbers.
  state.descriptors = values.some<DescriptorSpec>(
      [&] { return DescriptorSpec{2.5, 1e300, -0.0, values.chance(), values.chance()}; }, 2);
  state.extraRecords = values.integer<std::uint64_t>();
  state.extraDeclared = values.integer<std::uint64_t>();
  state.extraDeclaredIdentifier = values.text();
  state.storeURLText = values.maybeText();
  state.liveUnitKind = values.integer<std::uint32_t>();
  return state;
}

// The state's bytes against the earlier writer's, its read-back, and every document near it through both readers;
// with `insideEveryObject`, also each record of its dictionaries and each record inside a record changed (the
// fresh state's nineteen types have one shape, which the other states change with other values).
std::size_t compareState(const ServiceState& state, bool insideEveryObject = true) {
  const std::string text = encodeState(state);
  EXPECT_EQ(text, EarlierState::encode(state));
  const json document = platform::json::parse(text);
  std::vector<std::string> texts{text, document.dump()};
  for (std::string& near : quillet::testing::nearDocumentTexts(
           document, {"sequence", "extraRecords", "extraDeclared", "liveUnitKind", "extraResources", "width", "scale"}))
    texts.push_back(std::move(near));
  if (insideEveryObject) {
    for (const json& changed : quillet::testing::changedInsideEveryObject(document)) texts.push_back(changed.dump());
  }
  // Equal means the same state or the same failure, so a document that both readers refuse still
  // has to be refused for the same reason.
  for (const std::string& near : texts)
    EXPECT_EQ(EarlierState::reading(&decodeState, near), EarlierState::reading(&EarlierState::decode, near)) << near;
  return texts.size();
}

TEST(SimulatedStateFieldList, TheWholeStateHasTheSameBytesAndReadsAsTheEarlierReaderReadIt) {
  std::size_t compared = 0;
  std::size_t states = 0;
  for (const ServiceState& state : testStates()) {
    // states is 0 only for the fresh state, so that is the one compared without the changes inside
    // each object.
    compared += compareState(state, states > 0);
    ++states;
  }
  quillet::testing::FieldValues values(0x73746174ULL);
  for (int i = 0; i < 10; ++i) {
    compared += compareState(generatedState(values));
    ++states;
  }
  // Texts no writer gives: the applications, types and icons as other kinds of collection, a whole-number real
  // for a counter, an unknown record kind, a key of no field, and a document of another format.
  const std::string fresh = json::parse(encodeState(testStates()[1])).dump();
  std::vector<std::string> odd;
  for (const char* key : {"applications", "types", "icons", "descriptors", "units"}) {
    for (const json& other : {json::object({{"a", json::object()}}), json::array({json::object()}), json(nullptr),
                              json("text"), json(3)}) {
      json changed = json::parse(fresh);
      changed[key] = other;
      odd.push_back(changed.dump());
    }
  }
  // One text for each way the opening step can fail: another format, not an object, not JSON, and
  // a format that is not a string.
  for (const std::string& text : {std::string(R"({"format":"quillet.simulated-iconservices.v0"})"), std::string("[]"),
                                  std::string("{"), std::string(R"({"format":5})")})
    odd.push_back(text);
  json real = json::parse(fresh);
  // decodeSource() reads record first, so the failure is the unknown kind. It asks for keys by
  // name and does not look at one like extra.
  real["types"]["public.png"]["source"]["record"] = "unknown";
  real["types"]["public.png"]["source"]["extra"] = 1;
  odd.push_back(real.dump());
  // The counter of this state is 7, so only its spelling as a real differs, not its value.
  odd.push_back(quillet::testing::withNumberAt(fresh, "sequence", "7.0"));
  for (const std::string& text : odd)
    EXPECT_EQ(EarlierState::reading(&decodeState, text), EarlierState::reading(&EarlierState::decode, text)) << text;
  compared += odd.size();
  // A lower bound on the count makes the test fail if the helpers stop producing documents,
  // instead of passing with little compared.
  EXPECT_GT(compared, 15000u);
  std::cout << "simulated state: " << states << " states written, " << compared << " documents compared\n";
}

TEST(SimulatedStateFieldList, DescriptorsHaveTheSameBytesAndReadAsTheEarlierReaderReadThem) {
  // The descriptors of the state's tests, then a generated set.
  std::vector<DescriptorSpec> descriptors = {{}, {512, 512, 2, false, false}, {16, 16, 1, true, false},
                                             {32, 32, 1, false, true}, {0.5, 1e300, -0.0, true, true}};
  quillet::testing::FieldValues values(0x69636f6eULL);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already
  // 9007199254740992. 1e-310 is below the smallest normal double, and 4294967295 is the largest
  // 32-bit unsigned value.
  const double edges[] = {0, 1, -1, 0.1, 1e-310, 9007199254740993.0, std::numeric_limits<double>::max(),
                          -std::numeric_limits<double>::max(), 4294967295.0, 2.5};
  for (int i = 0; i < 40; ++i) {
    descriptors.push_back(DescriptorSpec{edges[values.below(std::size(edges))], edges[values.below(std::size(edges))],
                                         edges[values.below(std::size(edges))], values.chance(), values.chance()});
  }
  std::size_t compared = 0;
  // Five fixed and forty generated descriptors make 45, written in nine states of five. std::min
  // keeps the last group inside the vector if the total stops being a multiple of five.
  for (std::size_t i = 0; i < descriptors.size(); i += 5) {
    const std::vector<DescriptorSpec> some(descriptors.begin() + static_cast<std::ptrdiff_t>(i),
                                           descriptors.begin() + static_cast<std::ptrdiff_t>(std::min(i + 5, descriptors.size())));
    const ServiceState state = stateWith(some);
    const std::string text = encodeState(state);
    EXPECT_EQ(text, earlierStateText(state));
    const ServiceState read = decodeState(text);
    // A wrong count ends the test here, because the loop below indexes the descriptors read by the
    // size of some.
    ASSERT_EQ(read.descriptors.size(), some.size());
    // The expected side goes through read() and is not taken straight from some[k], because -0.0
    // does not come back from the parser as it was written. Both readers have to agree on what it
    // becomes.
    for (std::size_t k = 0; k < some.size(); ++k)
      EXPECT_EQ(EarlierDescriptor::text(read.descriptors[k]),
                EarlierDescriptor::read(platform::json::parse(EarlierDescriptor::encode(some[k]).dump())))
          << "reads back as the earlier reader read it";
  }
  for (const DescriptorSpec& d : descriptors) compared += compareReading(EarlierDescriptor::encode(d));
  // Texts no writer gives: a whole-number real, an integer for a flag, a key of no field.
  for (const char* text : {R"({"width":1,"height":2.0,"scale":1e2,"isNull":false,"withoutGeometry":false})",
                           R"({"width":1,"height":2,"scale":1,"isNull":0,"withoutGeometry":false})",
                           R"({"width":1,"height":2,"scale":1,"isNull":false,"withoutGeometry":false,"extra":1})"}) {
    json document;
    try {
      document = json::parse(text);
    } catch (const json::exception&) {
      continue;
    }
    compared += compareReading(document);
  }
  // The 45 descriptors and three texts alone would give 48, so reaching the bound depends on the
  // changed documents.
  EXPECT_GT(compared, 2000u);
  std::cout << "simulated state descriptors: " << descriptors.size() << " written, " << compared
            << " documents compared\n";
}

}  // namespace
}  // namespace quillet::platform::iconservices
