// The daemon's Finder-layer state file and mutation receipt, the icon cache's transaction manifest, its
// preparation, install and restore journals and its rollover journal and tombstone are written and read from one
// field list each. This test keeps their earlier writers and readers, as they stood with every field listed in the
// encoder and again in the decoder, and shows the lists give the same bytes, the same values and the same failures
// (type, code and message) over the documents the daemon's tests wrote and read (tests/fixtures/helper/
// daemon-record-documents.txt) and a generated set: each document also one change away, with two members wrong at
// once, with every integer member in each form of number literal, and with a key written twice. The lists are
// reached through the records' public encoders and decoders of the stored bytes, the earlier code through its
// copies here (whose readers of the nested objects read into a wrapper type of this file alone).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "FinderLayerSupport.h"
#include "HelperTestSupport.h"
#include "helper/finderlayer/FinderLayerRecord.h"
#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/RestoreRecords.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/TransactionJournals.h"
#include "helper/records/TransactionManifest.h"
#include "platform/Json.h"
#include "platform/JsonRecordReader.h"
#include "support/FieldListChecks.h"

namespace quillet::helper::test {
namespace {

using nlohmann::json;
namespace reader = platform::json;
using reader::CodingPath;
using DigestMap = std::map<std::string, std::string>;

// ---- the earlier writers and readers, as they were ----

struct EarlierDecodeFailure {};

// Shared last step of the earlierEncode overloads. nlohmann::json holds object members sorted by
// key, so the order in which the writers below assign members does not reach the object; a writer
// has to match in names, values and which members it leaves out.
platform::Bytes earlierBytes(const json& object) { return platform::bytesFromString(reader::encode(object)); }

// Text that does not parse, a value that is no object and any nlohmann error all end as
// EarlierDecodeFailure. The throw for a non-object stands inside the try but passes both handlers,
// since EarlierDecodeFailure is derived from neither caught type. Each record's reader then turns
// it into its own failure.
json earlierObject(platform::ByteView bytes) {
  try {
    json value = reader::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!value.is_object()) throw EarlierDecodeFailure{};
    return value;
  } catch (const reader::DecodeError&) {
    throw EarlierDecodeFailure{};
  } catch (const json::exception&) {
    throw EarlierDecodeFailure{};
  }
}

// Parses first, outside the try, because earlierObject has already converted its own errors; then
// hands the object to the callback and converts the DecodingError of a missing or wrong member.
// DecodeError (text that does not parse) and DecodingError (a member that does not read) are
// separate types, so both places are needed. Other exceptions pass through unchanged.
template <class Read>
void earlierRead(platform::ByteView bytes, Read&& read) {
  const json object = earlierObject(bytes);
  try {
    read(object);
  } catch (const reader::DecodingError&) {
    throw EarlierDecodeFailure{};
  }
}

// Starts from json::array() so that an empty list is written as []. A default json value is null
// and would stay null when the loop adds nothing.
json listJSON(const std::vector<std::string>& values) {
  json array = json::array();
  for (const auto& value : values) array.push_back(value);
  return array;
}

// As with listJSON, json::object() makes an empty map come out as {} and not as null.
json mapJSON(const DigestMap& values) {
  json object = json::object();
  for (const auto& [key, value] : values) object[key] = value;
  return object;
}

using reader::optional;
using reader::required;

// The nested objects of the state file read into Old<T>, so that the record reader's templates reach the
// earlier readers here and nowhere else.
template <class T>
struct Old {
  // Value-initialised, so the integers and flags of a nested object hold zero and false, not
  // leftover memory, until its decode overload fills them.
  T value{};
};

// Found through the namespace of Old when the record reader meets a nested member of this type, so
// it has to keep the signature (json, path, out) which the reader's templates call. The path is
// handed on so that an error names the nested member.
void decode(const json& j, const CodingPath& path, Old<ApplicationFinderLayerIdentity>& old) {
  ApplicationFinderLayerIdentity& out = old.value;
  reader::expectObject(j, path);
  required(j, "deviceID", path, out.deviceID);
  required(j, "inode", path, out.inode);
  required(j, "birthTimeSeconds", path, out.birthTimeSeconds);
  required(j, "birthTimeNanoseconds", path, out.birthTimeNanoseconds);
}

// The operation kind stays plain text here, so an unknown word does not fail at this point. It is
// left to the acceptance step that follows the reading, unlike the receipt's reader, which turns
// its kind into the enumeration itself.
void decode(const json& j, const CodingPath& path, Old<ApplicationFinderLayerPendingMutation>& old) {
  ApplicationFinderLayerPendingMutation& out = old.value;
  reader::expectObject(j, path);
  required(j, "operationKind", path, out.operationKind);
  required(j, "nonce", path, out.nonce);
  required(j, "targetGenerationIdentifier", path, out.targetGenerationIdentifier);
  required(j, "expectedFinderInfo", path, out.expectedFinderInfo);
  required(j, "desiredFinderInfo", path, out.desiredFinderInfo);
}

// The overloads of earlierEncode share one name so that makeCodec and compareGenerated can pick
// the writer by record type. An absent optional member is left out altogether, not written as
// null; the present encoder has to do the same for the bytes to agree.
platform::Bytes earlierEncode(const ApplicationFinderLayerRecord& record) {
  json object = json::object();
  object["applicationPath"] = record.applicationPath;
  object["bundleIdentifier"] = record.bundleIdentifier;
  if (record.committedGenerationIdentifier) object["committedGenerationIdentifier"] = *record.committedGenerationIdentifier;
  // A braced list whose elements are all pairs beginning with a string becomes a JSON object in
  // nlohmann::json, so this gives a nested object and not an array of arrays.
  object["identity"] = {{"birthTimeNanoseconds", record.identity.birthTimeNanoseconds},
                        {"birthTimeSeconds", record.identity.birthTimeSeconds},
                        {"deviceID", record.identity.deviceID},
                        {"inode", record.identity.inode}};
  object["maskedFinderInfo"] = reader::base64Encode(record.maskedFinderInfo);
  object["originalFinderInfo"] = reader::base64Encode(record.originalFinderInfo);
  if (record.pendingGenerationIdentifier) object["pendingGenerationIdentifier"] = *record.pendingGenerationIdentifier;
  object["pendingMaskConfirmed"] = record.pendingMaskConfirmed;
  if (record.pendingMutation) {
    const auto& mutation = *record.pendingMutation;
    object["pendingMutation"] = {{"desiredFinderInfo", reader::base64Encode(mutation.desiredFinderInfo)},
                                 {"expectedFinderInfo", reader::base64Encode(mutation.expectedFinderInfo)},
                                 {"nonce", reader::base64Encode(mutation.nonce)},
                                 {"operationKind", mutation.operationKind},
                                 {"targetGenerationIdentifier", mutation.targetGenerationIdentifier}};
  }
  object["schemaVersion"] = record.schemaVersion;
  object["targetGenerationIdentifier"] = record.targetGenerationIdentifier;
  return earlierBytes(object);
}

// The callback fills the record by reference; if a member fails halfway, the partly filled record
// is dropped with the exception. Whichever member was wrong, the caller sees the same code 111 and
// message, so the order of the reads does not show in the result.
ApplicationFinderLayerRecord earlierDecodeFinderLayerRecord(platform::ByteView bytes) {
  ApplicationFinderLayerRecord record;
  try {
    earlierRead(bytes, [&](const json& object) {
      record.schemaVersion = required<std::int64_t>(object, "schemaVersion");
      record.bundleIdentifier = required<std::string>(object, "bundleIdentifier");
      record.applicationPath = required<std::string>(object, "applicationPath");
      record.targetGenerationIdentifier = required<std::string>(object, "targetGenerationIdentifier");
      record.committedGenerationIdentifier = optional<std::string>(object, "committedGenerationIdentifier");
      record.pendingGenerationIdentifier = optional<std::string>(object, "pendingGenerationIdentifier");
      // The wrapper makes the reader's templates choose the decode overload above in place of the
      // one the record's own code may bring for the bare type; the value is copied out once it has
      // been read whole.
      Old<ApplicationFinderLayerIdentity> identity;
      required(object, "identity", "", identity);
      record.identity = identity.value;
      record.originalFinderInfo = required<platform::Bytes>(object, "originalFinderInfo");
      record.maskedFinderInfo = required<platform::Bytes>(object, "maskedFinderInfo");
      record.pendingMaskConfirmed = required<bool>(object, "pendingMaskConfirmed");
      // Both layers are needed: std::optional tells whether the member was there, Old selects the
      // earlier reader. A document without a pending mutation leaves the record's member empty.
      std::optional<Old<ApplicationFinderLayerPendingMutation>> mutation;
      optional(object, "pendingMutation", "", mutation);
      record.pendingMutation.reset();
      if (mutation) record.pendingMutation = mutation->value;
    });
  } catch (const EarlierDecodeFailure&) {
    throw ApplicationFinderLayerFailure(111, "The saved application Finder icon state is invalid.");
  }
  // Stands after the try block, so a failure thrown by the upgrade or the acceptance leaves this
  // function with its own code and message and is compared as such.
  return upgradeAndAcceptFinderLayerRecord(std::move(record));
}

// The receipt has no optional members, so all eleven are written for each payload. The kind goes
// out as its raw word, which mutationKindFromRaw turns back into the enumeration on reading; the
// byte members go out as base64 text.
platform::Bytes earlierEncode(const ApplicationFinderLayerMutationTicketPayload& payload) {
  json object = {{"operationKind", std::string(rawValue(payload.operationKind))},
                 {"nonce", reader::base64Encode(payload.nonce)},
                 {"bundleIdentifier", payload.bundleIdentifier},
                 {"targetGenerationIdentifier", payload.targetGenerationIdentifier},
                 {"applicationPath", payload.applicationPath},
                 {"deviceID", payload.deviceID},
                 {"inode", payload.inode},
                 {"birthTimeSeconds", payload.birthTimeSeconds},
                 {"birthTimeNanoseconds", payload.birthTimeNanoseconds},
                 {"expectedFinderInfo", reader::base64Encode(payload.expectedFinderInfo)},
                 {"desiredFinderInfo", reader::base64Encode(payload.desiredFinderInfo)}};
  return earlierBytes(object);
}

// Reading and checking end in one message: a broken document, an unknown kind and a wrong length
// all give code 111 with the same text. A maintainer therefore cannot tell from the failure which
// check refused a receipt.
ApplicationFinderLayerMutationTicketPayload earlierDecodeFinderMutationReceipt(platform::ByteView bytes) {
  constexpr const char* kInvalidReceipt = "The Finder mutation receipt is invalid.";
  ApplicationFinderLayerMutationTicketPayload payload;
  // Held apart from the payload because an unknown word yields no kind and raises no error while
  // reading. The test after the catch refuses it, and has to come before the kind is dereferenced.
  std::optional<ApplicationFinderLayerMutationKind> kind;
  try {
    earlierRead(bytes, [&](const json& object) {
      kind = mutationKindFromRaw(required<std::string>(object, "operationKind"));
      payload.nonce = required<platform::Bytes>(object, "nonce");
      payload.bundleIdentifier = required<std::string>(object, "bundleIdentifier");
      payload.targetGenerationIdentifier = required<std::string>(object, "targetGenerationIdentifier");
      payload.applicationPath = required<std::string>(object, "applicationPath");
      payload.deviceID = required<std::uint64_t>(object, "deviceID");
      payload.inode = required<std::uint64_t>(object, "inode");
      payload.birthTimeSeconds = required<std::int64_t>(object, "birthTimeSeconds");
      payload.birthTimeNanoseconds = required<std::int64_t>(object, "birthTimeNanoseconds");
      payload.expectedFinderInfo = required<platform::Bytes>(object, "expectedFinderInfo");
      payload.desiredFinderInfo = required<platform::Bytes>(object, "desiredFinderInfo");
    });
  } catch (const EarlierDecodeFailure&) {
    throw ApplicationFinderLayerFailure(111, kInvalidReceipt);
  }
  if (!kind) throw ApplicationFinderLayerFailure(111, kInvalidReceipt);
  payload.operationKind = *kind;
  // Base64 text of any length reads as bytes, so the lengths are checked here: 32 bytes for the
  // nonce and kFinderInfoSize for both Finder infos.
  if (payload.nonce.size() != 32 || payload.expectedFinderInfo.size() != kFinderInfoSize ||
      payload.desiredFinderInfo.size() != kFinderInfoSize) {
    throw ApplicationFinderLayerFailure(111, kInvalidReceipt);
  }
  return payload;
}

// Schema version, bundle and entry list are written for each manifest; the other four depend on
// whether the value holds them. No check against the schema version is made here, so the writer
// can produce a manifest which the reader refuses, and the generated set relies on that.
platform::Bytes earlierEncode(const IconCacheBackupTransactionManifest& manifest) {
  json object = json::object();
  object["schemaVersion"] = manifest.schemaVersion;
  object["bundleIdentifier"] = manifest.bundleIdentifier;
  object["entryUUIDs"] = listJSON(manifest.entryUUIDs);
  if (manifest.operatingSystemBuild) object["operatingSystemBuild"] = *manifest.operatingSystemBuild;
  if (manifest.targetGenerationIdentifier) object["targetGenerationIdentifier"] = *manifest.targetGenerationIdentifier;
  if (manifest.installedEntrySHA256) object["installedEntrySHA256"] = mapJSON(*manifest.installedEntrySHA256);
  if (manifest.ownershipSafetyPolicyVersion) object["ownershipSafetyPolicyVersion"] = *manifest.ownershipSafetyPolicyVersion;
  return earlierBytes(object);
}

// Equal neighbours count as ascending, so {"A", "A"} passes here. That is why the readers call
// hasDuplicates as well.
bool isAscending(const std::vector<std::string>& values) { return std::is_sorted(values.begin(), values.end()); }
// Sorts a copy, because adjacent_find sees equal values just where they are neighbours: {"A", "B",
// "A"} becomes {"A", "A", "B"} and is then found. The caller's list keeps its order.
bool hasDuplicates(const std::vector<std::string>& values) {
  std::vector<std::string> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}
// Compares the keys as sets, so order and repeats in the list do not count: {"B", "A", "B"}
// shrinks to {"A", "B"} and equals a map with the keys A and B. The walk in step works because
// std::map iterates in the same ascending order as the sorted list.
template <class Value>
bool keySetEquals(const std::map<std::string, Value>& map, const std::vector<std::string>& keys) {
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Has to come before the loop: with more keys than map entries, the iterator would run past the
  // end of the map.
  if (sorted.size() != map.size()) return false;
  auto it = map.begin();
  for (const auto& key : sorted) {
    if (it->first != key) return false;
    ++it;
  }
  return true;
}
// Looks at the values alone and accepts an empty map. Whether the keys are the right ones is the
// business of keySetEquals, which the readers call first.
bool allLowercaseSHA256(const DigestMap& map) {
  return std::all_of(map.begin(), map.end(), [](const auto& entry) { return isLowercaseHexDigest(entry.second); });
}

// The sequence of checks is part of what is compared. The two validate calls and the policy check
// can report something other than the general failure, so for a document with two faults the first
// check reached decides the result. Moving a check would show in the documents with two members
// wrong.
IconCacheBackupTransactionManifest earlierDecodeTransactionManifest(platform::ByteView bytes,
                                                                    std::string_view expectedBundleIdentifier) {
  // Throws and does not return, so the code after a failed check may dereference the optional it
  // tested, as the build and the generation identifier below do.
  const auto failInvalid = [] { throw IconCacheStoreFailure(87, "The icon cache backup transaction manifest is invalid."); };
  IconCacheBackupTransactionManifest manifest;
  try {
    earlierRead(bytes, [&](const json& object) {
      manifest.schemaVersion = required<std::int64_t>(object, "schemaVersion");
      manifest.bundleIdentifier = required<std::string>(object, "bundleIdentifier");
      manifest.entryUUIDs = required<std::vector<std::string>>(object, "entryUUIDs");
      manifest.operatingSystemBuild = optional<std::string>(object, "operatingSystemBuild");
      manifest.targetGenerationIdentifier = optional<std::string>(object, "targetGenerationIdentifier");
      manifest.installedEntrySHA256 = optional<DigestMap>(object, "installedEntrySHA256");
      manifest.ownershipSafetyPolicyVersion = optional<std::int64_t>(object, "ownershipSafetyPolicyVersion");
    });
  } catch (const EarlierDecodeFailure&) {
    failInvalid();
  }
  // What a version may hold starts here. Version 1 refuses a build, a generation identifier and
  // installed digests; versions 2 and 3 need a valid build; any other number, such as 0 or 4, is
  // refused. The rest of the version rules follow once the bundle and the entry list have been
  // checked.
  switch (manifest.schemaVersion) {
    case 1:
      if (manifest.operatingSystemBuild || manifest.targetGenerationIdentifier || manifest.installedEntrySHA256)
        failInvalid();
      break;
    case 2:
    case 3:
      if (!manifest.operatingSystemBuild || !isValidOperatingSystemBuild(*manifest.operatingSystemBuild)) failInvalid();
      break;
    default:
      failInvalid();
  }
  if (manifest.bundleIdentifier != expectedBundleIdentifier) failInvalid();
  // The list holds from 1 to kMaximumRequestedEntryCount entries. Testing the size first also
  // bounds the sorting and the checks of the single identifiers below.
  if (manifest.entryUUIDs.empty() || manifest.entryUUIDs.size() > kMaximumRequestedEntryCount) failInvalid();
  if (!isAscending(manifest.entryUUIDs)) failInvalid();
  if (hasDuplicates(manifest.entryUUIDs)) failInvalid();
  for (const std::string& uuid : manifest.entryUUIDs) validateEntryUUIDString(uuid);
  // Version 2 holds a build and none of the three later members. For version 1 the switch has
  // already refused the generation identifier and the digests, so the policy version is the one
  // left to test. The last branch is version 3, the single version still possible here.
  if (manifest.schemaVersion == 2) {
    if (manifest.targetGenerationIdentifier || manifest.installedEntrySHA256 || manifest.ownershipSafetyPolicyVersion)
      failInvalid();
  } else if (manifest.schemaVersion == 1) {
    if (manifest.ownershipSafetyPolicyVersion) failInvalid();
  } else {
    if (!manifest.targetGenerationIdentifier) failInvalid();
    validateTargetGenerationIdentifier(*manifest.targetGenerationIdentifier);
    // Installed digests may be missing even in version 3. When present they have to cover exactly
    // the listed entries: for the entries A and B, a map with A alone or with A, B and C is
    // refused.
    if (manifest.installedEntrySHA256) {
      if (!keySetEquals(*manifest.installedEntrySHA256, manifest.entryUUIDs)) failInvalid();
      if (!allLowercaseSHA256(*manifest.installedEntrySHA256)) failInvalid();
    }
    // An absent policy version and the value 1 are both accepted. Any other value gives the same
    // code 87 but a different message, and since this is the last check, that message shows that
    // everything before it was in order.
    if (manifest.ownershipSafetyPolicyVersion && *manifest.ownershipSafetyPolicyVersion != 1)
      throw IconCacheStoreFailure(87, "The icon cache ownership-safety policy is unsupported.");
  }
  return manifest;
}

// The five members which the preparation, install and restore journals share. The rollover records
// do not use it, as they hold an old and a new entry list in place of the one list here.
template <class Journal>
json earlierJournalHeader(const Journal& journal) {
  return {{"schemaVersion", journal.schemaVersion},
          {"bundleIdentifier", journal.bundleIdentifier},
          {"entryUUIDs", listJSON(journal.entryUUIDs)},
          {"operatingSystemBuild", journal.operatingSystemBuild},
          {"targetGenerationIdentifier", journal.targetGenerationIdentifier}};
}

// Throws what the record reader throws, so it is to be called inside earlierRead, which converts
// the errors. It checks types and presence alone; the values are judged afterwards by
// earlierHeaderMatches and the journal's own reader.
template <class Journal>
void earlierReadJournalHeader(const json& object, Journal& journal) {
  journal.schemaVersion = required<std::int64_t>(object, "schemaVersion");
  journal.bundleIdentifier = required<std::string>(object, "bundleIdentifier");
  journal.entryUUIDs = required<std::vector<std::string>>(object, "entryUUIDs");
  journal.operatingSystemBuild = required<std::string>(object, "operatingSystemBuild");
  journal.targetGenerationIdentifier = required<std::string>(object, "targetGenerationIdentifier");
}

// Answers with a bool so that each journal's reader can throw its own message. The build and the
// generation identifier are left out on purpose of order: the readers check them after the digest
// maps, and the generation check may throw a failure of its own.
template <class Journal>
bool earlierHeaderMatches(const Journal& journal, std::string_view expectedBundleIdentifier) {
  return journal.schemaVersion == 1 && journal.bundleIdentifier == expectedBundleIdentifier &&
         isValidEntryUUIDList(journal.entryUUIDs);
}

// A preparation journal is the shared header and nothing more, so its document is also the
// smallest that carries the entryUUIDs key.
platform::Bytes earlierEncode(const IconCachePreparationJournal& journal) {
  return earlierBytes(earlierJournalHeader(journal));
}

platform::Bytes earlierEncode(const IconCacheInstallJournal& journal) {
  json object = earlierJournalHeader(journal);
  object["preWriteEntrySHA256"] = mapJSON(journal.preWriteEntrySHA256);
  object["desiredEntrySHA256"] = mapJSON(journal.desiredEntrySHA256);
  return earlierBytes(object);
}

// The generation identifier comes last because its validator reports by throwing for itself; a
// journal which also has a wrong header or build is refused with the journal's message before that
// call is reached.
IconCachePreparationJournal earlierDecodePreparationJournal(platform::ByteView bytes,
                                                            std::string_view expectedBundleIdentifier) {
  IconCachePreparationJournal journal;
  auto invalid = [] { throw IconCacheStoreFailure(87, "The icon preparation journal is invalid."); };
  try {
    earlierRead(bytes, [&](const json& object) { earlierReadJournalHeader(object, journal); });
  } catch (const EarlierDecodeFailure&) {
    invalid();
  }
  if (!earlierHeaderMatches(journal, expectedBundleIdentifier)) invalid();
  if (!isValidOperatingSystemBuild(journal.operatingSystemBuild)) invalid();
  validateTargetGenerationIdentifier(journal.targetGenerationIdentifier);
  return journal;
}

// Both digest maps have to name exactly the journal's entries, one digest before the write and one
// desired for each. For the entries A and B, a preWriteEntrySHA256 with A alone refuses the
// journal even if desiredEntrySHA256 is complete.
IconCacheInstallJournal earlierDecodeInstallJournal(platform::ByteView bytes, std::string_view expectedBundleIdentifier) {
  IconCacheInstallJournal journal;
  auto invalid = [] { throw IconCacheStoreFailure(87, "The pending icon install journal is invalid."); };
  try {
    earlierRead(bytes, [&](const json& object) {
      earlierReadJournalHeader(object, journal);
      journal.preWriteEntrySHA256 = required<DigestMap>(object, "preWriteEntrySHA256");
      journal.desiredEntrySHA256 = required<DigestMap>(object, "desiredEntrySHA256");
    });
  } catch (const EarlierDecodeFailure&) {
    invalid();
  }
  if (!earlierHeaderMatches(journal, expectedBundleIdentifier)) invalid();
  if (!keySetEquals(journal.preWriteEntrySHA256, journal.entryUUIDs)) invalid();
  if (!keySetEquals(journal.desiredEntrySHA256, journal.entryUUIDs)) invalid();
  if (!allLowercaseSHA256(journal.preWriteEntrySHA256) || !allLowercaseSHA256(journal.desiredEntrySHA256)) invalid();
  if (!isValidOperatingSystemBuild(journal.operatingSystemBuild)) invalid();
  validateTargetGenerationIdentifier(journal.targetGenerationIdentifier);
  return journal;
}

// Each entry maps to a list of digests here, not to one, so mapJSON does not fit and the object is
// built by hand. It starts as an object so that a journal without entries still writes {}.
platform::Bytes earlierEncode(const IconCacheRestoreJournal& journal) {
  json authorized = json::object();
  for (const auto& [uuid, digests] : journal.authorizedSourceSHA256) authorized[uuid] = listJSON(digests);
  json object = earlierJournalHeader(journal);
  object["authorizedSourceSHA256"] = authorized;
  object["originalEntrySHA256"] = mapJSON(journal.originalEntrySHA256);
  // An absent list and an empty one are different documents: the first leaves the member out, the
  // second writes []. The reader keeps the two apart as well.
  if (journal.allowedMissingEntryUUIDs) object["allowedMissingEntryUUIDs"] = listJSON(*journal.allowedMissingEntryUUIDs);
  return earlierBytes(object);
}

// Besides the header rules, both maps have to be keyed by exactly the journal's entries, while the
// entries allowed to be missing need be just some of them. All refusals before the generation
// check carry the one message.
IconCacheRestoreJournal earlierDecodeRestoreJournal(platform::ByteView bytes, std::string_view expectedBundleIdentifier) {
  IconCacheRestoreJournal journal;
  auto invalid = [] { throw IconCacheStoreFailure(87, "The pending icon restore journal is invalid."); };
  try {
    earlierRead(bytes, [&](const json& object) {
      earlierReadJournalHeader(object, journal);
      journal.authorizedSourceSHA256 =
          required<std::map<std::string, std::vector<std::string>>>(object, "authorizedSourceSHA256");
      journal.originalEntrySHA256 = required<DigestMap>(object, "originalEntrySHA256");
      journal.allowedMissingEntryUUIDs = optional<std::vector<std::string>>(object, "allowedMissingEntryUUIDs");
    });
  } catch (const EarlierDecodeFailure&) {
    invalid();
  }
  if (!earlierHeaderMatches(journal, expectedBundleIdentifier)) invalid();
  if (!keySetEquals(journal.authorizedSourceSHA256, journal.entryUUIDs)) invalid();
  if (!keySetEquals(journal.originalEntrySHA256, journal.entryUUIDs)) invalid();
  // An absent list is checked as an empty one, which passes the three checks below. The journal
  // itself keeps the absence, so writing it again does not add the member.
  const std::vector<std::string> allowed = journal.allowedMissingEntryUUIDs.value_or(std::vector<std::string>{});
  if (!isAscending(allowed)) invalid();
  if (hasDuplicates(allowed)) invalid();
  for (const auto& uuid : allowed) {
    // Binary search needs entryUUIDs in ascending order; the header check before it is what judges
    // that list, so it may not be moved below this loop.
    if (!std::binary_search(journal.entryUUIDs.begin(), journal.entryUUIDs.end(), uuid)) invalid();
  }
  if (!allLowercaseSHA256(journal.originalEntrySHA256)) invalid();
  for (const auto& [uuid, digests] : journal.authorizedSourceSHA256) {
    if (!isValidAuthorizedSourceDigests(digests)) invalid();
  }
  if (!isValidOperatingSystemBuild(journal.operatingSystemBuild)) invalid();
  validateTargetGenerationIdentifier(journal.targetGenerationIdentifier);
  return journal;
}

// Covers shape alone: both lists filled, ascending, free of repeats and within the limit. It does
// not look at the form of the identifiers, nor does it ask that the lists be disjoint, since an
// entry may be in the old and the new generation at once.
bool uuidListsAreWellFormed(const std::vector<std::string>& oldUUIDs, const std::vector<std::string>& newUUIDs) {
  return !oldUUIDs.empty() && !newUUIDs.empty() && isAscending(oldUUIDs) && isAscending(newUUIDs) &&
         !hasDuplicates(oldUUIDs) && !hasDuplicates(newUUIDs) && newUUIDs.size() <= kMaximumRequestedEntryCount &&
         oldUUIDs.size() <= kMaximumRequestedEntryCount;
}

// The old list goes first, so when both lists hold a malformed identifier the failure is the one
// for the old list. Both callers run this as their last check, after their own refusals.
void validateCanonicalUUIDs(const std::vector<std::string>& oldUUIDs, const std::vector<std::string>& newUUIDs) {
  for (const auto& uuid : oldUUIDs) validateEntryUUIDString(uuid);
  for (const auto& uuid : newUUIDs) validateEntryUUIDString(uuid);
}

platform::Bytes earlierEncode(const IconCacheRolloverJournal& journal) {
  json object = {{"schemaVersion", journal.schemaVersion},
                 {"bundleIdentifier", journal.bundleIdentifier},
                 {"oldEntryUUIDs", listJSON(journal.oldEntryUUIDs)},
                 {"newEntryUUIDs", listJSON(journal.newEntryUUIDs)},
                 {"operatingSystemBuild", journal.operatingSystemBuild},
                 {"targetGenerationIdentifier", journal.targetGenerationIdentifier},
                 {"desiredEntrySHA256", mapJSON(journal.desiredEntrySHA256)},
                 {"stagedBaselineSHA256", mapJSON(journal.stagedBaselineSHA256)},
                 {"oldOriginalSHA256", mapJSON(journal.oldOriginalSHA256)},
                 {"restorableOldLiveSHA256", mapJSON(journal.restorableOldLiveSHA256)}};
  return earlierBytes(object);
}

// Each map has its own list to match: the desired and staged digests belong to the new entries,
// the original ones to the old entries. The restorable digests may cover any part of the old
// entries that are not also new, so they get a loop in place of keySetEquals.
IconCacheRolloverJournal earlierDecodeRolloverJournal(platform::ByteView bytes, std::string_view expectedBundleIdentifier) {
  IconCacheRolloverJournal journal;
  auto invalid = [] { throw IconCacheStoreFailure(87, "The icon generation rollover journal is invalid."); };
  try {
    earlierRead(bytes, [&](const json& object) {
      journal.schemaVersion = required<std::int64_t>(object, "schemaVersion");
      journal.bundleIdentifier = required<std::string>(object, "bundleIdentifier");
      journal.oldEntryUUIDs = required<std::vector<std::string>>(object, "oldEntryUUIDs");
      journal.newEntryUUIDs = required<std::vector<std::string>>(object, "newEntryUUIDs");
      journal.operatingSystemBuild = required<std::string>(object, "operatingSystemBuild");
      journal.targetGenerationIdentifier = required<std::string>(object, "targetGenerationIdentifier");
      journal.desiredEntrySHA256 = required<DigestMap>(object, "desiredEntrySHA256");
      journal.stagedBaselineSHA256 = required<DigestMap>(object, "stagedBaselineSHA256");
      journal.oldOriginalSHA256 = required<DigestMap>(object, "oldOriginalSHA256");
      journal.restorableOldLiveSHA256 = required<DigestMap>(object, "restorableOldLiveSHA256");
    });
  } catch (const EarlierDecodeFailure&) {
    invalid();
  }
  if (journal.schemaVersion != 1) invalid();
  if (journal.bundleIdentifier != expectedBundleIdentifier) invalid();
  if (!uuidListsAreWellFormed(journal.oldEntryUUIDs, journal.newEntryUUIDs)) invalid();
  if (!keySetEquals(journal.desiredEntrySHA256, journal.newEntryUUIDs)) invalid();
  if (!keySetEquals(journal.stagedBaselineSHA256, journal.newEntryUUIDs)) invalid();
  if (!keySetEquals(journal.oldOriginalSHA256, journal.oldEntryUUIDs)) invalid();
  // With the old entries {A, B} and the new entries {B, C}, A alone may stand here: B is refused
  // because it is also new, and D because it is not old. Both searches depend on the lists being
  // sorted, which uuidListsAreWellFormed has established above.
  for (const auto& [uuid, digest] : journal.restorableOldLiveSHA256) {
    if (!std::binary_search(journal.oldEntryUUIDs.begin(), journal.oldEntryUUIDs.end(), uuid) ||
        std::binary_search(journal.newEntryUUIDs.begin(), journal.newEntryUUIDs.end(), uuid))
      invalid();
  }
  if (!allLowercaseSHA256(journal.desiredEntrySHA256) || !allLowercaseSHA256(journal.stagedBaselineSHA256) ||
      !allLowercaseSHA256(journal.oldOriginalSHA256) || !allLowercaseSHA256(journal.restorableOldLiveSHA256))
    invalid();
  validateTargetGenerationIdentifier(journal.targetGenerationIdentifier);
  validateCanonicalUUIDs(journal.oldEntryUUIDs, journal.newEntryUUIDs);
  return journal;
}

// Holds the members of the rollover journal without the desired, staged and restorable digests. A
// journal document therefore has all the keys a tombstone needs, which is why the tombstone's
// marking key also picks out journals.
platform::Bytes earlierEncode(const IconCacheRolloverTombstone& tombstone) {
  json object = {{"schemaVersion", tombstone.schemaVersion},
                 {"bundleIdentifier", tombstone.bundleIdentifier},
                 {"oldEntryUUIDs", listJSON(tombstone.oldEntryUUIDs)},
                 {"newEntryUUIDs", listJSON(tombstone.newEntryUUIDs)},
                 {"operatingSystemBuild", tombstone.operatingSystemBuild},
                 {"targetGenerationIdentifier", tombstone.targetGenerationIdentifier},
                 {"oldOriginalSHA256", mapJSON(tombstone.oldOriginalSHA256)}};
  return earlierBytes(object);
}

// Follows the rollover reader's sequence with the one map it has, keyed by the old entries. The
// identifiers are checked one by one at the very end, so a wrong map, digest or build is reported
// before a malformed identifier.
IconCacheRolloverTombstone earlierDecodeRolloverTombstone(platform::ByteView bytes,
                                                          std::string_view expectedBundleIdentifier) {
  IconCacheRolloverTombstone tombstone;
  auto invalid = [] { throw IconCacheStoreFailure(87, "The icon generation rollover tombstone is invalid."); };
  try {
    earlierRead(bytes, [&](const json& object) {
      tombstone.schemaVersion = required<std::int64_t>(object, "schemaVersion");
      tombstone.bundleIdentifier = required<std::string>(object, "bundleIdentifier");
      tombstone.oldEntryUUIDs = required<std::vector<std::string>>(object, "oldEntryUUIDs");
      tombstone.newEntryUUIDs = required<std::vector<std::string>>(object, "newEntryUUIDs");
      tombstone.operatingSystemBuild = required<std::string>(object, "operatingSystemBuild");
      tombstone.targetGenerationIdentifier = required<std::string>(object, "targetGenerationIdentifier");
      tombstone.oldOriginalSHA256 = required<DigestMap>(object, "oldOriginalSHA256");
    });
  } catch (const EarlierDecodeFailure&) {
    invalid();
  }
  if (tombstone.schemaVersion != 1) invalid();
  if (tombstone.bundleIdentifier != expectedBundleIdentifier) invalid();
  if (!uuidListsAreWellFormed(tombstone.oldEntryUUIDs, tombstone.newEntryUUIDs)) invalid();
  if (!keySetEquals(tombstone.oldOriginalSHA256, tombstone.oldEntryUUIDs)) invalid();
  if (!allLowercaseSHA256(tombstone.oldOriginalSHA256)) invalid();
  if (!isValidOperatingSystemBuild(tombstone.operatingSystemBuild)) invalid();
  validateTargetGenerationIdentifier(tombstone.targetGenerationIdentifier);
  validateCanonicalUUIDs(tombstone.oldEntryUUIDs, tombstone.newEntryUUIDs);
  return tombstone;
}

// ---- the comparison ----

// One record of the daemon: its earlier and its present writer and reader, and the key whose presence marks a
// document of it (whose changed forms it is then given).
struct Codec {
  // Printed with a failed comparison, to tell which record's readers disagreed.
  const char* name;
  const char* markingKey;
  // What the reader made of the bytes for the application named: the value as the earlier writer writes it, or
  // the failure with its type, code and message.
  std::function<std::string(platform::ByteView, const std::string&)> earlier;
  // Writes the value with the earlier writer too, not the present one, so a difference from the
  // function above comes from the two readers and not from the two writers.
  std::function<std::string(platform::ByteView, const std::string&)> now;
  // The earlier and the present bytes of the value the earlier reader read (empty when it read none), and
  // whether the present reader reads the present bytes back as that value.
  std::function<std::optional<std::pair<std::string, std::string>>(platform::ByteView, const std::string&)> written;
  // Compares values with the record's own equality, which complements the byte comparison of the
  // two writers.
  std::function<bool(platform::ByteView, const std::string&)> readsBack;
};

// Turns a call into text so that a value and a failure can be compared with one EXPECT_EQ. The
// prefix "value " is relied on elsewhere: compareOne and compareGenerated test for it, and
// compareGenerated cuts off its six characters to get the document back.
template <class Read>
std::string outcome(Read&& read) {
  try {
    return "value " + read();
  } catch (const IconCacheStoreFailure& failure) {
    return "icon cache failure " + std::to_string(failure.code()) + " " + failure.message() + " " +
           failure.additionalUserInfo().dump();
  } catch (const ApplicationFinderLayerFailure& failure) {
    // A missing errno is written as -1, so the text has the same parts whether or not the failure
    // carries one.
    return "Finder-layer failure " + std::to_string(failure.code()) + " " + failure.message() + " " +
           std::to_string(failure.underlyingErrno().value_or(-1));
  } catch (const std::exception& error) {
    // Anything else is told apart by its dynamic type and its message, so the writers are held to
    // the same exception for input they cannot encode, such as a path that is not UTF-8.
    return std::string("other ") + typeid(error).name() + " " + error.what();
  }
}

// T is named by the caller and selects the earlierEncode overload; the other types are deduced.
// Ordinary name lookup in a template sees what is declared above it, and the record types come
// from other namespaces, so the earlier writer for a new record has to stand before this point.
template <class T, class EarlierDecode, class NowDecode, class NowEncode>
Codec makeCodec(const char* name, const char* markingKey, EarlierDecode earlierDecode, NowDecode nowDecode,
                NowEncode nowEncode) {
  Codec codec;
  codec.name = name;
  codec.markingKey = markingKey;
  codec.earlier = [earlierDecode](platform::ByteView bytes, const std::string& bundle) {
    return outcome([&] { return platform::stringFromBytes(earlierEncode(T(earlierDecode(bytes, bundle)))); });
  };
  codec.now = [nowDecode](platform::ByteView bytes, const std::string& bundle) {
    return outcome([&] { return platform::stringFromBytes(earlierEncode(T(nowDecode(bytes, bundle)))); });
  };
  // Only the reading is inside the try. An exception from a writer goes out to the test, where
  // GoogleTest reports it as a failure, and is not mistaken for a document that did not read.
  codec.written = [earlierDecode, nowEncode](platform::ByteView bytes, const std::string& bundle)
      -> std::optional<std::pair<std::string, std::string>> {
    std::optional<T> value;
    try {
      value = earlierDecode(bytes, bundle);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return std::make_pair(platform::stringFromBytes(earlierEncode(*value)), platform::stringFromBytes(nowEncode(*value)));
  };
  codec.readsBack = [earlierDecode, nowDecode, nowEncode](platform::ByteView bytes, const std::string& bundle) {
    try {
      const T value = earlierDecode(bytes, bundle);
      return nowDecode(nowEncode(value), bundle) == value;
    } catch (const std::exception&) {
      return true;  // nothing was read to read back
    }
  };
  return codec;
}

const std::vector<Codec>& codecs() {
  using B = platform::ByteView;
  using S = const std::string&;
  // Marking keys may overlap. A restore journal holds entryUUIDs as well as
  // authorizedSourceSHA256, so its changed forms go to the restore reader and also to the manifest
  // and preparation readers. The nonce of a pending mutation is nested in the state file and does
  // not mark it as a receipt, as keys are looked up at the top level. The two Finder-layer readers
  // take no bundle and ignore that argument.
  static const std::vector<Codec> all = {
      makeCodec<ApplicationFinderLayerRecord>(
          "Finder-layer state", "maskedFinderInfo", [](B b, S) { return earlierDecodeFinderLayerRecord(b); },
          [](B b, S) { return decodeFinderLayerRecord(b); },
          [](const ApplicationFinderLayerRecord& r) { return encodeFinderLayerRecord(r); }),
      makeCodec<ApplicationFinderLayerMutationTicketPayload>(
          "Finder mutation receipt", "nonce", [](B b, S) { return earlierDecodeFinderMutationReceipt(b); },
          [](B b, S) { return decodeFinderMutationReceipt(b); },
          [](const ApplicationFinderLayerMutationTicketPayload& p) { return encodeFinderMutationReceipt(p); }),
      makeCodec<IconCacheBackupTransactionManifest>(
          "transaction manifest", "entryUUIDs", [](B b, S s) { return earlierDecodeTransactionManifest(b, s); },
          [](B b, S s) { return decodeTransactionManifest(b, s); },
          [](const IconCacheBackupTransactionManifest& m) { return encodeTransactionManifest(m); }),
      makeCodec<IconCachePreparationJournal>(
          "preparation journal", "entryUUIDs", [](B b, S s) { return earlierDecodePreparationJournal(b, s); },
          [](B b, S s) { return decodePreparationJournal(b, s); },
          [](const IconCachePreparationJournal& j) { return encodePreparationJournal(j); }),
      makeCodec<IconCacheInstallJournal>(
          "install journal", "preWriteEntrySHA256", [](B b, S s) { return earlierDecodeInstallJournal(b, s); },
          [](B b, S s) { return decodeInstallJournal(b, s); },
          [](const IconCacheInstallJournal& j) { return encodeInstallJournal(j); }),
      makeCodec<IconCacheRestoreJournal>(
          "restore journal", "authorizedSourceSHA256", [](B b, S s) { return earlierDecodeRestoreJournal(b, s); },
          [](B b, S s) { return decodeRestoreJournal(b, s); },
          [](const IconCacheRestoreJournal& j) { return encodeRestoreJournal(j); }),
      makeCodec<IconCacheRolloverJournal>(
          "rollover journal", "stagedBaselineSHA256", [](B b, S s) { return earlierDecodeRolloverJournal(b, s); },
          [](B b, S s) { return decodeRolloverJournal(b, s); },
          [](const IconCacheRolloverJournal& j) { return encodeRolloverJournal(j); }),
      makeCodec<IconCacheRolloverTombstone>(
          "rollover tombstone", "oldEntryUUIDs", [](B b, S s) { return earlierDecodeRolloverTombstone(b, s); },
          [](B b, S s) { return decodeRolloverTombstone(b, s); },
          [](const IconCacheRolloverTombstone& t) { return encodeRolloverTombstone(t); }),
  };
  return all;
}

// The view borrows the text's memory, so the string has to outlive each use of it.
platform::ByteView viewOf(const std::string& text) {
  return platform::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The integer members of the records, and the literals each is given: the edges of the 64-bit types as integers,
// as reals and in exponent form, whole reals, -0.0, ±2^53 and one beyond, fractions, literals beyond every range
// and two that are no JSON.
const std::vector<std::string> kIntegerKeys = {"schemaVersion", "ownershipSafetyPolicyVersion", "deviceID", "inode",
                                               "birthTimeSeconds", "birthTimeNanoseconds"};
// Kept as text because the spelling is what is tested: 3, 3.0, 3e0 and 30e-1 are one number, and a
// json value would not keep the difference.
const std::vector<std::string> kLiterals = {
    "0", "1", "2", "3", "-1", "1.0", "3.0", "3e0", "0.3e1", "30e-1", "1E0", "-0.0", "0.0", "1.5", "0.5", "1e2",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "9223372036854775807.0", "9.2233720368547758e18", "-9.2233720368547758e18", "18446744073709551615",
    "18446744073709551616", "1.8446744073709552e19", "9007199254740992", "9007199254740993", "9007199254740993.0",
    "-9007199254740993", "1e400", "-1e400", "1e-400", "01", "+1"};

// Every changed form of one document: one change away and two members wrong (at every level), each integer member
// in each literal, and each member written twice (same and other value, before and after the other members).
std::vector<std::string> changedForms(const json& document) {
  // The forms are texts and not json values, since a member written twice and literals such as 01
  // cannot be held in a json object.
  std::vector<std::string> out;
  for (const json& changed : quillet::testing::oneChangeAway(document)) out.push_back(reader::encode(changed));
  for (const json& changed : quillet::testing::twoMembersWrong(document)) out.push_back(reader::encode(changed));
  // Stands in for the number while the document is encoded and is then cut out together with its
  // quotes. It must not occur elsewhere in a document, because the first occurrence is the one
  // replaced.
  const std::string marker = "@@literal@@";
  // Takes the document by value, so the caller's stays whole, and lets the callback choose the
  // object to change: the document itself or its nested identity. With the literal 1e2,
  // {"inode":"@@literal@@"} becomes {"inode":1e2}; the cut is the marker's 11 characters and 2
  // quotes, 13 in all.
  const auto withLiteral = [&](json changed, const std::function<json&(json&)>& at, const std::string& key) {
    at(changed)[key] = marker;
    const std::string text = reader::encode(changed);
    const std::size_t position = text.find("\"" + marker + "\"");
    for (const std::string& literal : kLiterals) {
      out.push_back(text.substr(0, position) + literal + text.substr(position + marker.size() + 2));
    }
  };
  for (const std::string& key : kIntegerKeys) {
    if (document.contains(key)) withLiteral(document, [](json& j) -> json& { return j; }, key);
    // The presence and type tests come first because operator[] on a const json object needs the
    // key to exist. The state file has its device, inode and birth time here, while the receipt
    // has them at the top level.
    if (document.contains("identity") && document["identity"].is_object() && document["identity"].contains(key))
      withLiteral(document, [](json& j) -> json& { return j["identity"]; }, key);
  }
  const std::string text = reader::encode(document);
  // For the member a of {"a":1,"b":2} this adds {"a":1,"a":1,"b":2}, {"a":[],"a":1,"b":2},
  // {"a":1,"b":2,"a":1} and {"a":1,"b":2,"a":[]}. Having the odd value once in front and once
  // behind shows whether a reader takes the first or the last of two equal keys.
  for (auto it = document.begin(); it != document.end(); ++it) {
    const std::string member = reader::encode(json::object({{it.key(), it.value()}}));
    // Encodes the member as an object of its own and strips the braces, which gives key and value
    // with the encoder's own escaping. Joining with a comma is right because the loop runs just
    // for documents that have a member.
    const std::string inner = member.substr(1, member.size() - 2);
    const std::string other = reader::encode(json::object({{it.key(), json::array()}}));
    const std::string otherInner = other.substr(1, other.size() - 2);
    out.push_back("{" + inner + "," + text.substr(1));
    out.push_back("{" + otherInner + "," + text.substr(1));
    out.push_back(text.substr(0, text.size() - 1) + "," + inner + "}");
    out.push_back(text.substr(0, text.size() - 1) + "," + otherInner + "}");
  }
  return out;
}

struct Counts {
  // compareOne adds one for each application a document is read for, so an unchanged document adds
  // two for a record.
  std::size_t documents = 0;     // documents read by both readers (one count per document and record)
  std::size_t read = 0;          // of them, read as a value
  // compareGenerated also counts here, and does so before it looks at the result, so a value both
  // writers refuse is included.
  std::size_t written = 0;       // values written by both writers
};

// The readers refuse a record for a bundle other than the expected one, so the expected name is
// taken from the document. Text that does not parse or names no bundle falls back to kBundle and
// still goes through the readers.
std::string bundleOf(const std::string& text) {
  try {
    const json document = reader::parse(text);
    if (document.is_object() && document.contains("bundleIdentifier") && document["bundleIdentifier"].is_string())
      return document["bundleIdentifier"].get<std::string>();
  } catch (const std::exception&) {
  }
  return kBundle;
}

// Reads one document with both readers of a record (for the application it names and, if asked, for another); a
// value read is written by both writers and read back.
void compareOne(const Codec& codec, const std::string& text, Counts& counts, bool alsoAnotherApplication) {
  // As the name comes from the document itself, a form whose bundle was changed to another text is
  // still read for that text and can give a value. The refusal for a foreign bundle is reached
  // through the second name.
  std::vector<std::string> bundles = {bundleOf(text)};
  if (alsoAnotherApplication) bundles.push_back("other.bundle.App");
  for (const std::string& bundle : bundles) {
    const std::string was = codec.earlier(viewOf(text), bundle);
    const std::string is = codec.now(viewOf(text), bundle);
    ++counts.documents;
    EXPECT_EQ(was, is) << codec.name << " reading " << text;
    // After a difference the remaining steps would just repeat it. The next test skips documents
    // both readers refused alike, as there is no value to write.
    if (was != is) return;
    if (was.rfind("value ", 0) != 0) continue;
    ++counts.read;
    const auto written = codec.written(viewOf(text), bundle);
    // The earlier reader has just read these bytes as a value, so nothing here would mean it gives
    // different answers for the same input. The assertion also guards the dereference below.
    ASSERT_TRUE(written.has_value());
    ++counts.written;
    EXPECT_EQ(written->first, written->second) << codec.name << " writing what it read of " << text;
    EXPECT_TRUE(codec.readsBack(viewOf(text), bundle)) << codec.name << " reading back " << text;
  }
}

// A document with every record: unchanged through every record's readers (also for another application); its
// changed forms through the readers of each record whose marking key it holds.
void compareDocument(const std::string& text, Counts& counts) {
  // Goes through all records, whatever the document is, so that each reader is also shown the
  // other records' documents and has to refuse or accept them as before.
  for (const Codec& codec : codecs()) compareOne(codec, text, counts, true);
  json document;
  try {
    // Documents that do not parse are part of the set. They have been read unchanged above, and
    // there are no members to change.
    document = reader::parse(text);
  } catch (const reader::DecodeError&) {
    return;
  }
  if (!document.is_object()) return;
  // Built once and shared by the matching records, since the forms depend on the document alone.
  const std::vector<std::string> forms = changedForms(document);
  for (const Codec& codec : codecs()) {
    if (!document.contains(codec.markingKey)) continue;
    for (const std::string& form : forms) {
      compareOne(codec, form, counts, false);
      // Asks about the whole test, not this one form, so the first difference ends the run through
      // the forms and the log shows one failure, not thousands.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

std::vector<std::string> loadDocuments(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as stored, with no translation of line ends. A file that cannot be
  // opened is reported and gives an empty list, which the caller's minimum count then stops.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // A line is a letter, a space and the body. "j " carries the document as it is; "x " carries
    // it in hexadecimal, for bytes that cannot stand in a line of text, such as a line break.
    // Empty lines and those starting with # are skipped.
    const std::string body = line.substr(2);
    if (line.rfind("j ", 0) == 0) {
      out.push_back(body);
    } else if (line.rfind("x ", 0) == 0) {
      std::string bytes;
      // Takes two digits at a time, so 7b7d becomes the bytes 0x7b and 0x7d, the text {}.
      for (std::size_t i = 0; i + 1 < body.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(body.substr(i, 2), nullptr, 16)));
      out.push_back(bytes);
    } else {
      ADD_FAILURE() << "unreadable line " << line;
    }
  }
  return out;
}

TEST(DaemonRecordsFieldListTest, TheDocumentsOfTheDaemonTestsCodeAsTheEarlierWritersAndReadersDid) {
  const std::vector<std::string> documents =
      loadDocuments(std::filesystem::path(QUILLET_SOURCE_DIR) / "tests/fixtures/helper/daemon-record-documents.txt");
  // Without a minimum, an empty or shortened fixture file would let the test pass with hardly
  // anything compared.
  ASSERT_GT(documents.size(), 100u);
  Counts counts;
  for (const std::string& text : documents) {
    compareDocument(text, counts);
    if (HasFailure()) break;
  }
  std::cout << "daemon record documents compared (the tests' documents and their changed forms): " << counts.documents
            << ", read as a value: " << counts.read << ", written by both writers: " << counts.written << "\n";
  // Readers that refuse everything alike would agree on each document, so the test also asks that
  // many were read as values.
  EXPECT_GT(counts.read, 1000u);
}

// ---- the generated set ----

// Half of the records are what the readers take (canonical UUIDs, lowercase digests, sorted lists, the schema
// each reader takes), so that a member read differently shows; the other half hold one thing they refuse.
struct Values : quillet::testing::FieldValues {
  using FieldValues::FieldValues;
  // Starts a record: whether it may hold one refused value.
  void begin() { spoils_ = chance() ? 0 : 1; }
  // True about once in oneIn calls while the record still has its one refusal to spend, which it
  // uses up. A builder may therefore call this for many members and get at most one spoiled place.
  // With nothing left to spend it returns before drawing, so no random number is consumed.
  bool spoiled(std::size_t oneIn) {
    if (spoils_ == 0 || below(oneIn) != 0) return false;
    --spoils_;
    return true;
  }
  std::string hex(std::size_t length, bool upper = false) {
    std::string out;
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (std::size_t i = 0; i < length; ++i) out.push_back(digits[below(16)]);
    return out;
  }
  std::string uuid() {
    if (spoiled(12)) return text();
    // The 8-4-4-4-12 form with uppercase digits. The second spoil puts a lowercase a at some
    // position, over a digit or a hyphen, which leaves an identifier that is almost right.
    std::string out = hex(8, true) + "-" + hex(4, true) + "-" + hex(4, true) + "-" + hex(4, true) + "-" + hex(12, true);
    if (spoiled(12)) out[below(out.size())] = 'a';
    return out;
  }
  std::vector<std::string> uuids() {
    std::vector<std::string> out = some<std::string>([this] { return uuid(); }, 4);
    // The readers refuse an empty list, so an empty draw gets one entry unless this is where the
    // record is spoiled.
    if (out.empty() && !spoiled(4)) out.push_back(uuid());
    // Sorting and removing repeats gives the order the readers ask for. Spoiling skips both, which
    // has no effect when the draw happens to be in order already; the record then stays valid.
    if (!spoiled(8)) {
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
  }
  // Spoiled in one of two ways, the right length in uppercase or an arbitrary text, so that the
  // check for lowercase digests is met from both sides.
  std::string digest() { return spoiled(10) ? hex(64, true) : spoiled(10) ? text() : hex(64); }
  // Covers the given keys exactly, as keySetEquals demands, unless spoiled with one key too many
  // or one too few. After the extra key has been chosen the refusal is spent, so that key and its
  // digest are well formed and the key set is the one thing wrong.
  DigestMap digests(const std::vector<std::string>& keys) {
    DigestMap out;
    for (const auto& key : keys) out[key] = digest();
    if (spoiled(8)) out[uuid()] = digest();
    if (spoiled(8) && !out.empty()) out.erase(out.begin());
    return out;
  }
  std::string bundle() { return spoiled(6) ? text() : kBundle; }
  std::string build() { return spoiled(8) ? text() : "23A" + std::to_string(below(1000)); }
  std::string generation() { return spoiled(8) ? text() : hex(64); }
  // Draws from 1 to most: schema(3) gives 1, 2 or 3 and schema(1) gives 1, unless spoiled with an
  // arbitrary integer.
  std::int64_t schema(std::int64_t most) {
    return spoiled(6) ? integer<std::int64_t>() : static_cast<std::int64_t>(1 + below(static_cast<std::size_t>(most)));
  }
  // Texts with escapes, multi-byte characters and, now and then, bytes that are no UTF-8 (which both writers refuse).
  std::string path() { return spoiled(10) ? std::string("/Apps/\xff\xfe.app") : "/Applications/" + text() + ".app"; }
  // The byte at index 8 is set after the random fill so that the fill cannot overwrite it. A
  // spoiled length can be anything from 0 to 39, hence the test before index 8 is touched.
  platform::Bytes finderInfo(std::uint8_t byte8) {
    platform::Bytes out(spoiled(10) ? below(40) : kFinderInfoSize);
    for (auto& b : out) b = static_cast<std::uint8_t>(below(256));
    if (out.size() > 8) out[8] = byte8;
    return out;
  }

  ApplicationFinderLayerRecord finderLayerRecord() {
    ApplicationFinderLayerRecord r;
    r.schemaVersion = schema(3);
    r.bundleIdentifier = bundle();
    r.applicationPath = path();
    r.targetGenerationIdentifier = generation();
    if (chance()) r.committedGenerationIdentifier = generation();
    if (chance()) r.pendingGenerationIdentifier = generation();
    r.identity = {integer<std::uint64_t>(), integer<std::uint64_t>(), integer<std::int64_t>(), integer<std::int64_t>()};
    // Both generation identifiers are drawn as absent in some records; one is then added, so that
    // a record with neither appears just as a spoiled one.
    if (!r.committedGenerationIdentifier && !r.pendingGenerationIdentifier && !spoiled(4))
      r.pendingGenerationIdentifier = generation();
    // The original info takes 4 and the masked info 0 at index 8; the spoiled case gives one of
    // them the other's value.
    r.originalFinderInfo = finderInfo(spoiled(6) ? 0 : 4);
    r.maskedFinderInfo = finderInfo(spoiled(6) ? 4 : 0);
    r.pendingMaskConfirmed = chance();
    if (chance()) {
      ApplicationFinderLayerPendingMutation m;
      // The mutation stores its kind as text, so an unknown word can be generated here. In the
      // receipt the kind is an enumeration, and wrong words arise there from the changed forms.
      m.operationKind =
          spoiled(6) ? text() : std::string(rawValue(static_cast<ApplicationFinderLayerMutationKind>(below(3))));
      m.nonce = spoiled(8) ? bytes() : platform::Bytes(32, static_cast<std::uint8_t>(below(256)));
      m.targetGenerationIdentifier = generation();
      m.expectedFinderInfo = finderInfo(4);
      m.desiredFinderInfo = finderInfo(0);
      r.pendingMutation = m;
    }
    return r;
  }
  ApplicationFinderLayerMutationTicketPayload receipt() {
    ApplicationFinderLayerMutationTicketPayload p;
    p.operationKind = static_cast<ApplicationFinderLayerMutationKind>(below(3));
    p.nonce = spoiled(8) ? bytes() : platform::Bytes(32, static_cast<std::uint8_t>(below(256)));
    p.bundleIdentifier = bundle();
    p.targetGenerationIdentifier = generation();
    p.applicationPath = path();
    p.deviceID = integer<std::uint64_t>();
    p.inode = integer<std::uint64_t>();
    p.birthTimeSeconds = integer<std::int64_t>();
    p.birthTimeNanoseconds = integer<std::int64_t>();
    p.expectedFinderInfo = finderInfo(4);
    p.desiredFinderInfo = finderInfo(0);
    return p;
  }
  // Follows the version rules of the manifest reader: a build from version 2 on, and the
  // generation identifier, digests and policy version for version 3. The spoiled(4) calls add a
  // member to a version that may not have it.
  IconCacheBackupTransactionManifest manifest() {
    IconCacheBackupTransactionManifest m;
    m.schemaVersion = schema(3);
    m.bundleIdentifier = bundle();
    m.entryUUIDs = uuids();
    if (m.schemaVersion != 1 || spoiled(4)) m.operatingSystemBuild = build();
    const bool current = m.schemaVersion == 3;
    if (current || spoiled(4)) m.targetGenerationIdentifier = generation();
    if ((current && chance()) || spoiled(4)) m.installedEntrySHA256 = digests(m.entryUUIDs);
    // When the member is here because of spoiled(4), the refusal is spent and the value is 1, so
    // its mere presence is what is wrong. In a version 3 manifest the inner spoiled(2) can still
    // put in an unsupported number.
    if ((current && chance()) || spoiled(4)) m.ownershipSafetyPolicyVersion = spoiled(2) ? integer<std::int64_t>() : 1;
    return m;
  }
  // Complete as it stands for a preparation journal, which the test draws straight from here; the
  // install and restore builders add their maps to it.
  template <class Journal>
  Journal header() {
    Journal j;
    j.schemaVersion = schema(1);
    j.bundleIdentifier = bundle();
    j.entryUUIDs = uuids();
    j.operatingSystemBuild = build();
    j.targetGenerationIdentifier = generation();
    return j;
  }
  IconCacheInstallJournal install() {
    auto j = header<IconCacheInstallJournal>();
    j.preWriteEntrySHA256 = digests(j.entryUUIDs);
    j.desiredEntrySHA256 = digests(j.entryUUIDs);
    return j;
  }
  IconCacheRestoreJournal restore() {
    auto j = header<IconCacheRestoreJournal>();
    for (const auto& uuid : j.entryUUIDs) {
      std::vector<std::string> sources = {digest()};
      if (chance()) sources.push_back(digest());
      // An entry has one or two sources, sorted and without repeats. Spoiling leaves them as
      // drawn, which shows just when there are two and they are out of order.
      if (!spoiled(4)) {
        std::sort(sources.begin(), sources.end());
        sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
      }
      j.authorizedSourceSHA256[uuid] = sources;
    }
    j.originalEntrySHA256 = digests(j.entryUUIDs);
    if (chance()) {
      // Picked in the order of the entries, so the list is ascending whenever they are, and it may
      // be empty, which is a different document from leaving the member out.
      std::vector<std::string> allowed;
      for (const auto& uuid : j.entryUUIDs) {
        if (chance()) allowed.push_back(uuid);
      }
      // Calls the generator: the loop variable of the same name has ended with the loop above. The
      // new identifier is not among the journal's entries, which the reader refuses.
      if (spoiled(8)) allowed.push_back(uuid());
      j.allowedMissingEntryUUIDs = allowed;
    }
    return j;
  }
  // Complete as it stands for a tombstone. The old and new lists are drawn independently of one
  // another, so the old entries can be used as restorable ones without a further check for
  // overlap.
  template <class Record>
  Record rolloverHeader() {
    Record r;
    r.schemaVersion = schema(1);
    r.bundleIdentifier = bundle();
    r.oldEntryUUIDs = uuids();
    r.newEntryUUIDs = uuids();
    r.operatingSystemBuild = build();
    r.targetGenerationIdentifier = generation();
    r.oldOriginalSHA256 = digests(r.oldEntryUUIDs);
    return r;
  }
  IconCacheRolloverJournal rollover() {
    auto r = rolloverHeader<IconCacheRolloverJournal>();
    r.desiredEntrySHA256 = digests(r.newEntryUUIDs);
    r.stagedBaselineSHA256 = digests(r.newEntryUUIDs);
    for (const auto& uuid : r.oldEntryUUIDs) {
      if (chance()) r.restorableOldLiveSHA256[uuid] = digest();
    }
    // A new entry among the restorable digests breaks the rule that they belong to old entries
    // which are not new.
    if (spoiled(8) && !r.newEntryUUIDs.empty()) r.restorableOldLiveSHA256[r.newEntryUUIDs.front()] = digest();
    return r;
  }

 private:
  // Zero until begin() is called, so a builder used without it yields a record with nothing
  // spoiled on purpose.
  std::size_t spoils_ = 0;
};

// Both writers write the value alike (or refuse it alike); their document, with its changed forms, goes to the
// readers of the records it marks.
template <class T, class NowEncode>
void compareGenerated(const T& value, NowEncode nowEncode, Counts& counts) {
  // Comparing outcomes and not bytes lets a value both writers refuse, such as one with a path
  // that is not UTF-8, pass when they refuse it in the same way. It then has no document, and the
  // function ends before the readers.
  const std::string was = outcome([&] { return platform::stringFromBytes(earlierEncode(value)); });
  const std::string is = outcome([&] { return platform::stringFromBytes(nowEncode(value)); });
  ++counts.written;
  EXPECT_EQ(was, is);
  if (was.rfind("value ", 0) != 0 || was != is) return;
  // Drops the six characters of "value " to get the written document. It goes in as text, so the
  // readers start from bytes just as they do for the fixture documents.
  compareDocument(was.substr(6), counts);
}

constexpr int kRounds = 12;

TEST(DaemonRecordsFieldListTest, AGeneratedSetCodesAsTheEarlierWritersAndReadersDid) {
  // A fixed seed makes each run draw the same sequence, so a reported difference can be repeated.
  // Adding a draw in a builder shifts the values of everything generated after it.
  Values values(0xdae3011ULL);
  Counts counts;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    // Called before each record, since the refusal belongs to one record: without it, a refusal
    // left unspent would pass to the next, and after a spent one the rest would all be valid.
    values.begin();
    compareGenerated(values.finderLayerRecord(), &encodeFinderLayerRecord, counts);
    values.begin();
    compareGenerated(values.receipt(), &encodeFinderMutationReceipt, counts);
    values.begin();
    compareGenerated(values.manifest(), &encodeTransactionManifest, counts);
    values.begin();
    compareGenerated(values.header<IconCachePreparationJournal>(), &encodePreparationJournal, counts);
    values.begin();
    compareGenerated(values.install(), &encodeInstallJournal, counts);
    values.begin();
    compareGenerated(values.restore(), &encodeRestoreJournal, counts);
    values.begin();
    compareGenerated(values.rollover(), &encodeRolloverJournal, counts);
    values.begin();
    compareGenerated(values.rolloverHeader<IconCacheRolloverTombstone>(), &encodeRolloverTombstone, counts);
  }
  std::cout << "daemon record documents compared (generated and their changed forms): " << counts.documents
            << ", read as a value: " << counts.read << ", written by both writers: " << counts.written << "\n";
  // With 12 rounds of 8 records this asks for more than 9600 comparisons, which the unchanged
  // documents alone could not reach, so it fails if the changed forms stop being made. The line
  // below asks for more than 12 read values.
  EXPECT_GT(counts.documents, static_cast<std::size_t>(kRounds * 8 * 100));
  EXPECT_GT(counts.read, static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace quillet::helper::test
