// The reapply marker is written and read from one field list. This test keeps the marker's earlier writer and
// reader, as they stood with every field listed in the writer and again in the reader, and shows the list gives the
// same file bytes and, through the store's public reader, the same marker or the same failure (its type and its
// sentence) over the markers of the store's tests and a generated set, each one change away and with two members
// wrong; and that every marker written reads back as itself.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "platform/JsonRecordReader.h"
#include "support/FieldListChecks.h"
#include "support/TempDir.h"
#include "systemicons/support/ReapplyMarkers.h"

namespace quillet::systemicons {
namespace {

namespace fs = std::filesystem;
namespace reader = platform::json;
using nlohmann::json;
using Store = SystemIconReapplyMarkerStore;
using Marker = Store::Marker;
using StoreError = Store::StoreError;

// ---- the earlier writer and reader, as they were ----

struct OldMarker {
  Marker value;
};

void decode(const json& document, const reader::CodingPath& path, OldMarker& old) {
  Marker& marker = old.value;
  reader::expectObject(document, path);
  reader::required(document, "schemaVersion", path, marker.schemaVersion);
  reader::required(document, "bundleIdentifier", path, marker.bundleIdentifier);
  reader::required(document, "operatingSystemVersion", path, marker.operatingSystemVersion);
  reader::optional(document, "interruptedAttempts", path, marker.interruptedAttempts);
}

std::string earlierEncode(const std::string& identifier, const std::string& operatingSystemVersion,
                          std::int64_t attempts) {
  json document = json::object();
  document["schemaVersion"] = 1;
  document["bundleIdentifier"] = identifier;
  document["operatingSystemVersion"] = operatingSystemVersion;
  document["interruptedAttempts"] = attempts;
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The earlier reader from the parse on (the file checks before it are the store's own and unchanged).
Marker earlierRead(const std::string& identifier, const std::string& bytes) {
  const json document = reader::parse(bytes);
  OldMarker old;
  try {
    decode(document, "", old);
  } catch (const reader::DecodingError&) {
    throw StoreError::invalidMarker();
  }
  const Marker& marker = old.value;
  if (marker.schemaVersion != 1 || marker.bundleIdentifier != identifier || marker.operatingSystemVersion.empty() ||
      (marker.interruptedAttempts && *marker.interruptedAttempts < 1)) {
    throw StoreError::invalidMarker();
  }
  return marker;
}

// What a read gave: the marker's fields, or the failure's type and sentence.
template <class Read>
std::string outcome(Read&& read) {
  try {
    const Marker marker = read();
    return "marker " + std::to_string(marker.schemaVersion) + " [" + marker.bundleIdentifier + "] [" +
           marker.operatingSystemVersion + "] " +
           (marker.interruptedAttempts ? std::to_string(*marker.interruptedAttempts) : std::string("none"));
  } catch (const StoreError& error) {
    return "StoreError " + std::to_string(static_cast<int>(error.kind())) + " " + error.what();
  } catch (const reader::DecodeError& error) {
    return std::string("DecodeError ") + error.what();
  } catch (const std::exception& error) {
    return std::string(typeid(error).name()) + " " + error.what();
  }
}

class ReapplyMarkersFieldList : public ::testing::Test {
 protected:
  Store store() const { return Store(root.path() / "Markers", nullptr, "legacy.", 4096); }

  fs::path markerPath(const std::string& identifier) const {
    return root.path() / "Markers" / Store::markerFilename(identifier);
  }

  std::string fileText(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The store's reader and the earlier one on the same bytes; returns how many documents were compared.
  std::size_t compareReading(const Store& s, const std::string& identifier, const std::vector<std::string>& texts) {
    fs::create_directories(root.path() / "Markers");
    ::chmod((root.path() / "Markers").c_str(), 0700);
    for (const std::string& text : texts) {
      {
        std::ofstream out(markerPath(identifier), std::ios::binary | std::ios::trunc);
        out << text;
      }
      ::chmod(markerPath(identifier).c_str(), 0600);
      const std::string now = outcome([&] {
        auto read = s.readMarker(identifier);
        if (!read) throw std::logic_error("no marker");
        return *read;
      });
      const std::string before = outcome([&] { return earlierRead(identifier, text); });
      EXPECT_EQ(now, before) << text;
    }
    return texts.size();
  }

  testsupport::ScopedTempDir root{"quillet-marker-fields"};
};

std::vector<std::string> withChanges(const json& document) {
  std::vector<std::string> out{document.dump()};
  for (const json& changed : quillet::testing::oneChangeAway(document)) out.push_back(changed.dump());
  for (const json& changed : quillet::testing::twoMembersWrong(document)) out.push_back(changed.dump());
  return out;
}

TEST_F(ReapplyMarkersFieldList, TheStoresMarkersReadAsTheEarlierReaderReadThem) {
  const Store s = store();
  // The markers of the store's tests, then each one change away and with two members wrong.
  const std::vector<std::string> fixtures = {
      R"({"schemaVersion":1,"bundleIdentifier":"id","operatingSystemVersion":"B1"})",
      R"({"bundleIdentifier":"id","interruptedAttempts":2,"operatingSystemVersion":"B1","schemaVersion":1})",
      R"({"schemaVersion":1,"bundleIdentifier":"other","operatingSystemVersion":"B1"})",
      R"({"schemaVersion":2,"bundleIdentifier":"id","operatingSystemVersion":"B1"})",
      R"({"schemaVersion":1,"bundleIdentifier":"id","operatingSystemVersion":"B","interruptedAttempts":0})",
      R"({"schemaVersion":1,"bundleIdentifier":"id","operatingSystemVersion":"B","interruptedAttempts":-3})",
      R"({"schemaVersion":1,"bundleIdentifier":"id","operatingSystemVersion":""})",
      R"({"schemaVersion":1.0,"bundleIdentifier":"id","operatingSystemVersion":"B1","interruptedAttempts":2.0})",
      R"({"schemaVersion":1,"bundleIdentifier":"id","operatingSystemVersion":"B1","interruptedAttempts":2.5})",
      R"({"schemaVersion":1,"schemaVersion":1,"bundleIdentifier":"id","operatingSystemVersion":"B1"})",
      "not json", "[]", "null"};  // (an empty file is refused before its bytes are read, by the store alone)
  std::size_t compared = compareReading(s, "id", fixtures);
  for (const std::string& fixture : fixtures) {
    json document;
    try {
      document = reader::parse(fixture);
    } catch (const reader::DecodeError&) {
      continue;
    }
    std::vector<std::string> changed = withChanges(document);
    changed.erase(changed.begin());
    compared += compareReading(s, "id", changed);
  }
  EXPECT_GT(compared, 300u);
  std::cout << "reapply marker fixtures: " << compared << " documents compared\n";
}

TEST_F(ReapplyMarkersFieldList, GeneratedMarkersHaveTheSameBytesAndReadAsBefore) {
  const Store s = store();
  quillet::testing::FieldValues values(0x6d61726bULL);
  std::size_t written = 0;
  std::size_t compared = 0;
  for (int round = 0; round < 60; ++round) {
    std::string identifier = values.text();
    if (identifier.empty()) identifier = "com.example.App";
    std::string version = values.text();
    if (version.empty()) version = "25A354";
    std::int64_t attempts = values.integer<std::int64_t>();
    if (attempts < 1) attempts = 1 + static_cast<std::int64_t>(values.below(1000));
    s.writeMarker(identifier, version, attempts);
    const std::string bytes = fileText(markerPath(identifier));
    EXPECT_EQ(bytes, earlierEncode(identifier, version, attempts)) << identifier;
    ++written;
    const auto read = s.readMarker(identifier);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (Marker{1, identifier, version, attempts})) << "reads back as itself";
    if (round < 12) compared += compareReading(s, identifier, withChanges(reader::parse(bytes)));
  }
  EXPECT_EQ(written, 60u);
  EXPECT_GT(compared, 400u);
  std::cout << "reapply marker generated: " << written << " written, " << compared << " documents compared\n";
}

}  // namespace
}  // namespace quillet::systemicons
