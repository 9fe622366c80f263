// The Finder-layer journal values: the byte-exact state file, upgrade and acceptance of stored records, the
// receipt, FinderInfo rules, ticket payloads and the failure's bridging.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "FinderLayerSupport.h"
#include "helper/finderlayer/ApplicationAccess.h"
#include "helper/finderlayer/FinderLayerRecord.h"
#include "platform/Json.h"
#include "platform/JsonRecordReader.h"

namespace quillet::helper::test {
namespace {

// Generation identifiers are 64 lower-case hex digits. kB64 means 64 letters b, not Base64, and
// equals the sample record's pending and target generation.
const std::string kB64 = std::string(64, 'b');
const std::string kC64 = std::string(64, 'c');

std::string text(const platform::Bytes& bytes) { return platform::stringFromBytes(bytes); }

// Parses the encoding of a valid sample, applies one change and serialises it again, so a refusal
// can be put down to that change. dump() leaves solidi unescaped, so the decoder has to take the
// plain spelling as well as the escaped one.
platform::Bytes recordBytesWith(const std::function<void(nlohmann::json&)>& change) {
  nlohmann::json object = nlohmann::json::parse(text(encodeFinderLayerRecord(sampleFinderLayerRecord())));
  change(object);
  return platform::bytesFromString(object.dump());
}

// The whole text is compared, so a change in key order, spacing or escaping breaks the test even
// when the result still parses. Optionals without a value leave no key: the sample yields neither
// committedGenerationIdentifier nor pendingMutation.
TEST(FinderLayerRecord, StateFileIsCompactSortedWithEscapedSolidusAndPaddedBase64) {
  // 32 bytes of FinderInfo give 43 Base64 digits and one pad sign. Byte 8 is the last of the third
  // 3-byte group, so its 0x04 lands in the twelfth digit as value 4, written E.
  const std::string expected =
      R"({"applicationPath":"\/Applications\/Tool.app","bundleIdentifier":"alpha.beta.App","identity":)"
      R"({"birthTimeNanoseconds":123456789,"birthTimeSeconds":1700000000,"deviceID":66306,"inode":1234567},)"
      R"("maskedFinderInfo":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
      R"("originalFinderInfo":"AAAAAAAAAAAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","pendingGenerationIdentifier":")" +
      kB64 + R"(","pendingMaskConfirmed":false,"schemaVersion":3,"targetGenerationIdentifier":")" + kB64 + R"("})";
  EXPECT_EQ(text(encodeFinderLayerRecord(sampleFinderLayerRecord())), expected);

  auto withMutation = sampleFinderLayerRecord();
  withMutation.committedGenerationIdentifier = kC64;
  // Filled by position: kind, nonce, target generation, expected FinderInfo, desired FinderInfo.
  // The last two share a type, so swapping them would compile; the text below tells them apart by
  // E or A in the twelfth digit.
  withMutation.pendingMutation = ApplicationFinderLayerPendingMutation{
      "mask", platform::Bytes(32, 0xFF), kB64, finderInfoWithByte8(0x04), finderInfoWithByte8(0x00)};
  const std::string encoded = text(encodeFinderLayerRecord(withMutation));
  // Base64 of 0xFF bytes is solidi, which the encoder escapes like any other.
  std::string escapedSlashes;
  // 32 bytes are ten groups of three plus two bytes. The groups give 40 solidi; the 16 bits left
  // over split into 6 + 6 + 4, giving two more solidi and then 111100 = 60, the digit 8, before
  // the pad sign.
  for (int i = 0; i < 42; ++i) escapedSlashes += "\\/";
  // Nested keys are sorted too; the committed generation sits between bundle identifier and identity.
  EXPECT_NE(encoded.find(R"("bundleIdentifier":"alpha.beta.App","committedGenerationIdentifier":")"), std::string::npos);
  EXPECT_NE(encoded.find(R"("pendingMutation":{"desiredFinderInfo":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
                         R"("expectedFinderInfo":"AAAAAAAAAAAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
                         R"("nonce":")" + escapedSlashes + R"(8=","operationKind":"mask",)"
                         R"("targetGenerationIdentifier":")" + kB64 + R"("})"),
            std::string::npos)
      << encoded;
  EXPECT_EQ(decodeFinderLayerRecord(encodeFinderLayerRecord(withMutation)), withMutation);
}

TEST(FinderLayerRecord, StoredVersionsAreUpgradedAndCheckedOnReading) {
  // Version 1: target T becomes the pending generation, nothing committed, not confirmed, no mutation.
  const auto v1 = decodeFinderLayerRecord(recordBytesWith([](nlohmann::json& o) {
    // The input also carries a committed generation, a confirmed flag and the sample's pending b.
    // None may survive: d replaces the b, and the other two are cleared.
    o["schemaVersion"] = 1;
    o["targetGenerationIdentifier"] = std::string(64, 'd');
    o["committedGenerationIdentifier"] = std::string(64, 'c');
    o["pendingMaskConfirmed"] = true;
  }));
  EXPECT_EQ(v1.schemaVersion, 3);
  EXPECT_EQ(v1.targetGenerationIdentifier, std::string(64, 'd'));
  EXPECT_EQ(v1.pendingGenerationIdentifier, std::string(64, 'd'));
  EXPECT_FALSE(v1.committedGenerationIdentifier.has_value());
  EXPECT_FALSE(v1.pendingMaskConfirmed);

  // Version 2: committed only -> target C; with pending P -> target P; neither -> invalid.
  const auto v2c = decodeFinderLayerRecord(recordBytesWith([](nlohmann::json& o) {
    o["schemaVersion"] = 2;
    // The stored target is still the sample's b, so getting c shows that the target is derived
    // from the committed generation and not read.
    o.erase("pendingGenerationIdentifier");
    o["committedGenerationIdentifier"] = std::string(64, 'c');
  }));
  EXPECT_EQ(v2c.targetGenerationIdentifier, std::string(64, 'c'));
  const auto v2p = decodeFinderLayerRecord(recordBytesWith([](nlohmann::json& o) {
    o["schemaVersion"] = 2;
    o["committedGenerationIdentifier"] = std::string(64, 'c');
    // Three candidates compete: pending b from the sample, committed c and stored target e.
    // Pending wins, so the result is b.
    o["targetGenerationIdentifier"] = std::string(64, 'e');
  }));
  EXPECT_EQ(v2p.targetGenerationIdentifier, kB64);

  // Version 3 is kept as it is, even with a target that agrees with neither generation.
  const auto v3 = decodeFinderLayerRecord(recordBytesWith([](nlohmann::json& o) {
    o["targetGenerationIdentifier"] = std::string(64, 'e');
  }));
  EXPECT_EQ(v3.targetGenerationIdentifier, std::string(64, 'e'));

  // A null optional is absent, and an integral real reads as its integer.
  EXPECT_FALSE(decodeFinderLayerRecord(recordBytesWith([](nlohmann::json& o) { o["pendingMutation"] = nullptr; }))
                   .pendingMutation.has_value());
  EXPECT_EQ(decodeFinderLayerRecord(recordBytesWith([](nlohmann::json& o) { o["identity"]["inode"] = 9.0; }))
                .identity.inode,
            9u);

  // A pending mutation's generation is only checked for its length.
  EXPECT_NO_THROW(decodeFinderLayerRecord(recordBytesWith([](nlohmann::json& o) {
    // Z is no hex digit, yet 64 of them pass here, while a single upper-case B in the record's own
    // pending generation is refused below.
    o["pendingMutation"] = {{"operationKind", "restore"}, {"nonce", platform::json::base64Encode(platform::Bytes(32, 1))},
                            {"targetGenerationIdentifier", std::string(64, 'Z')},
                            {"expectedFinderInfo", platform::json::base64Encode(platform::Bytes(32))},
                            {"desiredFinderInfo", platform::json::base64Encode(platform::Bytes(32))}};
  })));

  // Each entry starts from a fresh valid sample. The wrong-length FinderInfo values still satisfy
  // the flag rule, so length alone decides: 31 bytes of 4 have the flag in byte 8, and 33 zero
  // bytes have it clear. 18446744073709551616 is 2^64, one above the largest unsigned 64-bit
  // value.
  const std::vector<std::pair<std::string, std::function<void(nlohmann::json&)>>> invalid = {
      {"version 4", [](nlohmann::json& o) { o["schemaVersion"] = 4; }},
      {"version 0", [](nlohmann::json& o) { o["schemaVersion"] = 0; }},
      {"v2 without generations", [](nlohmann::json& o) { o["schemaVersion"] = 2; o.erase("pendingGenerationIdentifier"); }},
      {"upper-case hex", [](nlohmann::json& o) { o["pendingGenerationIdentifier"] = "B" + std::string(63, 'b'); }},
      {"63 characters", [](nlohmann::json& o) { o["pendingGenerationIdentifier"] = std::string(63, 'b'); }},
      {"original without flag", [](nlohmann::json& o) { o["originalFinderInfo"] = platform::json::base64Encode(platform::Bytes(32)); }},
      {"masked with flag", [](nlohmann::json& o) { o["maskedFinderInfo"] = platform::json::base64Encode(finderInfoWithByte8(4)); }},
      {"original 31 bytes", [](nlohmann::json& o) { o["originalFinderInfo"] = platform::json::base64Encode(platform::Bytes(31, 4)); }},
      {"masked 33 bytes", [](nlohmann::json& o) { o["maskedFinderInfo"] = platform::json::base64Encode(platform::Bytes(33)); }},
      {"bad Base64", [](nlohmann::json& o) { o["maskedFinderInfo"] = "AAAA=AAA"; }},
      {"missing key", [](nlohmann::json& o) { o.erase("identity"); }},
      {"wrong type", [](nlohmann::json& o) { o["pendingMaskConfirmed"] = 1; }},
      {"negative inode", [](nlohmann::json& o) { o["identity"]["inode"] = -1; }},
      {"required null", [](nlohmann::json& o) { o["applicationPath"] = nullptr; }},
      {"birth time with a fraction", [](nlohmann::json& o) { o["identity"]["birthTimeSeconds"] = 1.5; }},
      {"device above 64 bits", [](nlohmann::json& o) { o["identity"]["deviceID"] = 18446744073709551616.0; }},
      {"optional of the wrong type", [](nlohmann::json& o) { o["committedGenerationIdentifier"] = 5; }},
      {"mutation no object", [](nlohmann::json& o) { o["pendingMutation"] = "mask"; }},
      {"kind Mask", [](nlohmann::json& o) {
         o["pendingMutation"] = {{"operationKind", "Mask"}, {"nonce", platform::json::base64Encode(platform::Bytes(32, 1))},
                                 {"targetGenerationIdentifier", kB64},
                                 {"expectedFinderInfo", platform::json::base64Encode(platform::Bytes(32))},
                                 {"desiredFinderInfo", platform::json::base64Encode(platform::Bytes(32))}};
       }},
  };
  for (const auto& [name, change] : invalid) {
    SCOPED_TRACE(name);
    // A parser or type exception that the decoder let through would not match the macro's handler;
    // it would end the test and leave the later entries unrun.
    EXPECT_FINDER_FAILURE(decodeFinderLayerRecord(recordBytesWith(change)), 111,
                          "The saved application Finder icon state is invalid.");
  }
  EXPECT_FINDER_FAILURE(decodeFinderLayerRecord(platform::bytesFromString("[1]")), 111,
                        "The saved application Finder icon state is invalid.");
}

TEST(FinderLayerRecord, ReceiptRoundTripsAndRefusesUnknownKindsAndShortFields) {
  ApplicationFinderLayerMutationTicketPayload payload;
  payload.operationKind = ApplicationFinderLayerMutationKind::abort;
  payload.nonce = platform::Bytes(32, 7);
  payload.bundleIdentifier = "alpha.beta.App";
  payload.targetGenerationIdentifier = kB64;
  payload.applicationPath = "/Applications/Tool.app";
  // UINT64_MAX has no exact form as a signed 64-bit integer or a double, so the number must stay
  // unsigned on the way through. The birth time of -5 below needs a signed field.
  payload.deviceID = UINT64_MAX;
  payload.inode = 9;
  payload.birthTimeSeconds = -5;
  payload.birthTimeNanoseconds = 7;
  payload.expectedFinderInfo = finderInfoWithByte8(4);
  payload.desiredFinderInfo = finderInfoWithByte8(0);
  const auto bytes = encodeFinderMutationReceipt(payload);
  EXPECT_EQ(decodeFinderMutationReceipt(bytes), payload);

  auto object = nlohmann::json::parse(text(bytes));
  object["operationKind"] = "unmask";
  EXPECT_FINDER_FAILURE(decodeFinderMutationReceipt(platform::bytesFromString(object.dump())), 111,
                        "The Finder mutation receipt is invalid.");
  // The kind is made valid again first; otherwise the second refusal could come from it and prove
  // nothing about the 31-byte nonce.
  object["operationKind"] = "mask";
  object["nonce"] = platform::json::base64Encode(platform::Bytes(31));
  EXPECT_FINDER_FAILURE(decodeFinderMutationReceipt(platform::bytesFromString(object.dump())), 111,
                        "The Finder mutation receipt is invalid.");
}

TEST(FinderLayerRecord, FinderInfoMaskEqualityAndCustomIcon) {
  // Byte 8 = 0x84 masks to 0x80; every other byte, byte 9 included, is kept.
  platform::Bytes original(32);
  for (std::size_t i = 0; i < 32; ++i) original[i] = static_cast<std::uint8_t>(0xA0 + i);
  original[8] = 0x84;
  // The same bit in the neighbouring byte must survive, which catches a mask applied one byte too
  // far.
  original[9] = 0x04;
  const auto masked = maskedFinderInfo(original);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(masked[i], i == 8 ? 0x80 : original[i]) << i;
  EXPECT_EQ(maskedFinderInfo(finderInfoWithByte8(0x04)), platform::Bytes(32));
  EXPECT_TRUE(finderInfoHasCustomIcon(original));
  EXPECT_FALSE(finderInfoHasCustomIcon(masked));
  // Byte 8 has the bit set here, so the false result comes from the length of 31 alone.
  EXPECT_FALSE(finderInfoHasCustomIcon(platform::Bytes(31, 0x04)));

  // A missing value counts as 32 zero bytes, in either argument position. Length still matters, as
  // 31 zero bytes do not match, and so do bits other than the custom icon flag, such as 0x01.
  EXPECT_TRUE(finderInfoEquals(std::nullopt, std::nullopt));
  EXPECT_TRUE(finderInfoEquals(std::nullopt, platform::Bytes(32)));
  EXPECT_TRUE(finderInfoEquals(platform::Bytes(32), std::nullopt));
  EXPECT_FALSE(finderInfoEquals(std::nullopt, platform::Bytes(31)));
  EXPECT_FALSE(finderInfoEquals(std::nullopt, finderInfoWithByte8(1)));
  EXPECT_FALSE(finderInfoEquals(platform::Bytes(32), finderInfoWithByte8(1)));
}

TEST(FinderLayerRecord, DerivedCopiesRecomputeTheTargetAndTicketsNeedValidFields) {
  auto record = sampleFinderLayerRecord();
  record.pendingMaskConfirmed = true;
  record.pendingGenerationIdentifier.reset();
  record.targetGenerationIdentifier = kB64;
  // An empty third argument keeps the confirmed flag, while false further down replaces it. The
  // copy's target is recomputed: with neither a pending nor a committed generation it becomes
  // empty, although the source record says b.
  const auto cleared = withPendingMutation(record, std::nullopt, std::nullopt);
  EXPECT_TRUE(cleared.pendingMaskConfirmed);
  EXPECT_EQ(cleared.targetGenerationIdentifier, "");
  record.committedGenerationIdentifier = kC64;
  // With c committed and nothing pending, the target falls back to c, so even a change of path
  // refreshes a stale target.
  EXPECT_EQ(withApplicationPath(record, "/Applications/Other.app").targetGenerationIdentifier, kC64);
  EXPECT_FALSE(withPendingMutation(record, std::nullopt, false).pendingMaskConfirmed);

  ApplicationFinderLayerPendingMutation mutation{"mask", platform::Bytes(32, 1), kB64, finderInfoWithByte8(4),
                                                 platform::Bytes(32)};
  const auto payload = makeMutationTicketPayload(record, mutation);
  EXPECT_EQ(payload.operationKind, ApplicationFinderLayerMutationKind::mask);
  EXPECT_EQ(payload.inode, record.identity.inode);
  EXPECT_EQ(payload.applicationPath, record.applicationPath);
  mutation.operationKind = "Mask";
  // Building a ticket from a bad mutation fails with 113, whereas decoding a bad stored record or
  // receipt fails with 111.
  EXPECT_FINDER_FAILURE(makeMutationTicketPayload(record, mutation), 113,
                        "The root-owned Finder mutation ticket is invalid.");
  mutation.operationKind = "mask";
  mutation.nonce.pop_back();
  EXPECT_FINDER_FAILURE(makeMutationTicketPayload(record, mutation), 113,
                        "The root-owned Finder mutation ticket is invalid.");
}

TEST(FinderLayerRecord, PosixFailureCarriesTheErrnoIntoItsError) {
  // posixFailure takes no errno argument, so the global has to be set right before the call; a
  // library call in between could overwrite it. The expected text uses strerror because its
  // wording depends on the platform.
  errno = 13;
  const auto failure = ApplicationFinderLayerFailure::posixFailure(111, "remove the application Finder icon state");
  EXPECT_EQ(failure.message(), std::string("Could not remove the application Finder icon state: ") + std::strerror(13) +
                                   " (errno 13).");
  const auto error = failure.toError();
  EXPECT_EQ(error.domain, "orvex.Quillet.ApplicationFinderLayerStore");
  EXPECT_EQ(error.code, 111);
  EXPECT_EQ(error.userInfo["NSLocalizedDescription"], failure.message());
  EXPECT_EQ(error.userInfo["NSUnderlyingError"]["domain"], "NSPOSIXErrorDomain");
  EXPECT_EQ(error.userInfo["NSUnderlyingError"]["code"], 13);
  // A failure constructed from code and message has no errno, so the key is left out entirely
  // rather than set to null.
  EXPECT_FALSE(ApplicationFinderLayerFailure(109, "x").toError().userInfo.contains("NSUnderlyingError"));
}

}  // namespace
}  // namespace quillet::helper::test

namespace quillet::helper::test {
namespace {

// The Finder-layer fuzz target starts from one valid input per reader, so it explores past the refusals.
TEST(FinderLayerFuzzCorpus, EverySeedIsAcceptedByItsReader) {
  const std::filesystem::path corpus =
      std::filesystem::path(QUILLET_SOURCE_DIR) / "fuzz/corpus/helper_finder_layer_readers";
  for (int reader = 0; reader < 3; ++reader) {
    SCOPED_TRACE(reader);
    const platform::Bytes seed = readFile(corpus / ("seed-" + std::to_string(reader)));
    ASSERT_FALSE(seed.empty());
    // The first byte selects the reader as a raw value from 0 to 2, not as a digit character, and
    // the rest is that reader's input. The emptiness check must come first, since seed[0] needs at
    // least one byte.
    ASSERT_EQ(seed[0], reader);
    const platform::ByteView input = platform::ByteView(seed).subspan(1);
    // The two decoders refuse by throwing, so a seed that no longer decodes fails the test before
    // its value is compared. A change to a stored format can therefore mean renewing the seeds
    // too.
    switch (reader) {
      case 0: EXPECT_EQ(bundleIdentifierFromInfoPlist(input), "alpha.beta.Tool"); break;
      case 1: EXPECT_TRUE(decodeFinderLayerRecord(input).pendingMutation.has_value()); break;
      case 2: EXPECT_EQ(decodeFinderMutationReceipt(input).operationKind, ApplicationFinderLayerMutationKind::restore); break;
    }
  }
}

}  // namespace
}  // namespace quillet::helper::test
