// The self-test records: every state and probe rule as a table of single-field changes to a valid record, the
// JSON form (sorted, compact, "\/", absent optionals left out, byte-identical on rewrite) and the decoder's
// refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "maintenance/SystemIconRuntimeRecords.h"

namespace quillet::maintenance {
namespace {

namespace R = QuilletSystemIconRuntime;

// 64 lower-case hex digits, the form the state rules demand of a digest. The tables below break it
// in one way at a time: a wrong length, an upper-case letter or a letter past f.
const std::string kDigest(64, 'a');
// Lower case with hyphens on purpose. Run identifiers are refused in upper case or without
// hyphens, while the entry UUIDs further down follow the opposite rule and must be upper case.
const std::string kUUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Builds the state that each table row alters, so it must itself pass validateState; otherwise a
// refused row would prove nothing about its own change. The applied, restored and Finder info
// digests stay unset. The JSON test relies on that when it looks for missing keys, and the phase
// rows rely on it because an applied state with a restored digest is refused.
R::State validState() {
  R::State state;
  state.format = R::kStateFormat;
  state.schemaVersion = 1;
  state.runIdentifier = kUUID;
  state.runtimeTokenIdentifier = "11111111-2222-4333-8444-555555555555";
  state.phase = R::Phase::applied;
  state.startedAt = "2026-01-02T03:04:05Z";
  state.targetPath = R::kTargetPath;
  state.bundleIdentifier = R::kTargetBundleIdentifier;
  state.targetGenerationIdentifier = std::string(64, '0');
  // The values follow the declaration order of the identity's fields. The fourth is the birth
  // time's nanoseconds, which the JSON test expects as 4. The last is an octal literal, 0040000 or
  // 16384, the POSIX file type bits of a directory; dropping the leading zero would change the
  // number.
  state.baselineFinder.identity = {1, 2, 3, 4, 0040000};
  state.baselineHelperInspectionState = "none";
  state.baselineRenderSHA256 = kDigest;
  // A signature is 12 numbers from 0 to 255. The baseline uses the lowest value throughout and the
  // marker the highest, so the unchanged row also proves that both ends of the range are allowed.
  state.baselineSignature = std::vector<std::int64_t>(12, 0);
  state.markerRenderSHA256 = std::string(64, 'b');
  state.markerSignature = std::vector<std::int64_t>(12, 255);
  state.expectedEntryUUIDs = {"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"};
  return state;
}

// Makes upper-case UUIDs that differ only in their first eight hex digits, which hold the counter:
// k = 0 gives 00000000-0000-4000-8000-000000000000 and k = 63 starts with 0000003F. They come out
// in ascending order, which the row for unsorted entries depends on when it swaps two of them.
std::vector<std::string> distinctUUIDs(int count) {
  std::vector<std::string> uuids;
  for (int k = 0; k < count; ++k) {
    // The formatted text is 36 characters plus the terminator, so 40 bytes hold it without
    // truncation.
    char text[40];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-000000000000", k);
    uuids.push_back(text);
  }
  return uuids;
}

// Turns validateState's throw into a yes or no for the table. Each refusal must also carry the
// same domain, code and description, so the error does not tell which rule failed. These checks
// are non-fatal: a wrong error text is reported and the table still runs on. An exception of
// another type is not caught here and fails the test.
bool accepted(const R::State& state) {
  try {
    R::validateState(state);
    return true;
  } catch (const platform::ErrorException& error) {
    EXPECT_EQ(error.error().domain, "orvex.Quillet.SystemIconRuntime");
    EXPECT_EQ(error.error().code, 1);
    EXPECT_EQ(error.error().description, "The saved runtime recovery state is invalid.");
    return false;
  }
}

// Rows come in pairs around a limit where there is one: 64 entries pass and 65 do not, and
// signatures of 11 and 13 numbers are both refused. A new rule in validateState needs a row here,
// and validState must keep satisfying it.
TEST(SystemIconRuntimeRecordsTest, StateRulesAcceptAndRefuseAsTabulated) {
  struct Case {
    const char* name;
    std::function<void(R::State&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](R::State&) {}, true},
      {"other format", [](R::State& s) { s.format = "orvex.Quillet.system-icon-runtime-report"; }, false},
      {"schema 2", [](R::State& s) { s.schemaVersion = 2; }, false},
      {"run id upper case", [](R::State& s) { s.runIdentifier = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"; }, false},
      {"run id without hyphens", [](R::State& s) { s.runIdentifier = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"; }, false},
      {"token upper case", [](R::State& s) { s.runtimeTokenIdentifier = "11111111-2222-4333-8444-55555555555A"; },
       false},
      {"other target path", [](R::State& s) { s.targetPath = "/Applications/Activity Monitor.app"; }, false},
      {"other bundle", [](R::State& s) { s.bundleIdentifier = "com.apple.activitymonitor"; }, false},
      {"generation upper hex", [](R::State& s) { s.targetGenerationIdentifier = std::string(64, 'A'); }, false},
      {"generation 63", [](R::State& s) { s.targetGenerationIdentifier = std::string(63, 'a'); }, false},
      {"inventory not empty",
       [](R::State& s) {
         // One inventory element is enough for refusal, whatever it contains: a valid baseline has
         // an empty inventory.
         s.baselineInventory.push_back({"x", "none", {}, 0, {}, {}, {}});
       },
       false},
      {"custom icon", [](R::State& s) { s.baselineFinder.hasCustomIcon = true; }, false},
      {"inspection restored", [](R::State& s) { s.baselineHelperInspectionState = "restored"; }, true},
      {"inspection Restored", [](R::State& s) { s.baselineHelperInspectionState = "Restored"; }, false},
      {"inspection manifested", [](R::State& s) { s.baselineHelperInspectionState = "manifested"; }, false},
      {"finder info digest", [](R::State& s) { s.baselineFinder.finderInfoSHA256 = kDigest; }, true},
      {"finder info not digest", [](R::State& s) { s.baselineFinder.finderInfoSHA256 = "abc"; }, false},
      {"baseline digest bad", [](R::State& s) { s.baselineRenderSHA256 = std::string(64, 'g'); }, false},
      {"baseline signature 256", [](R::State& s) { s.baselineSignature[3] = 256; }, false},
      {"baseline signature -1", [](R::State& s) { s.baselineSignature[0] = -1; }, false},
      {"baseline signature 11", [](R::State& s) { s.baselineSignature.pop_back(); }, false},
      {"baseline signature 13", [](R::State& s) { s.baselineSignature.push_back(1); }, false},
      {"marker digest bad", [](R::State& s) { s.markerRenderSHA256 = ""; }, false},
      {"marker signature 11", [](R::State& s) { s.markerSignature.resize(11); }, false},
      {"no entries", [](R::State& s) { s.expectedEntryUUIDs.clear(); }, false},
      {"64 entries", [](R::State& s) { s.expectedEntryUUIDs = distinctUUIDs(64); }, true},
      {"65 entries", [](R::State& s) { s.expectedEntryUUIDs = distinctUUIDs(65); }, false},
      {"duplicate entry",
       [](R::State& s) {
         // Both calls start counting at zero, so they return the same UUID twice. The count of two
         // is within the limit, which leaves the repetition as the only reason for refusal.
         s.expectedEntryUUIDs = {distinctUUIDs(1)[0], distinctUUIDs(1)[0]};
       },
       false},
      {"lower-case entry", [](R::State& s) { s.expectedEntryUUIDs = {"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}; }, false},
      {"unsorted entries",
       [](R::State& s) {
         // Puts 00000001 before 00000000. Entries must be distinct but need not be sorted.
         s.expectedEntryUUIDs = {distinctUUIDs(2)[1], distinctUUIDs(2)[0]};
       },
       true},
      {"applied digest bad", [](R::State& s) { s.appliedRenderSHA256 = "x"; }, false},
      {"clean without restored", [](R::State& s) { s.phase = R::Phase::clean; }, false},
      {"clean with restored",
       [](R::State& s) {
         // The phase and the restored digest belong together: a clean state must have the digest,
         // and an applied state must not. This row therefore has to change both fields to stay
         // valid.
         s.phase = R::Phase::clean;
         s.restoredRenderSHA256 = kDigest;
       },
       true},
      {"clean with bad restored",
       [](R::State& s) {
         // The text is a hex digit but only one character long, so the digest's form is checked as
         // well as its presence.
         s.phase = R::Phase::clean;
         s.restoredRenderSHA256 = "b";
       },
       false},
      {"applied with restored", [](R::State& s) { s.restoredRenderSHA256 = kDigest; }, false},
      {"prepared with applied",
       [](R::State& s) {
         // A prepared state may not yet carry an applied digest, while the armed row below shows
         // that the next phase may. Without the digest, prepared is accepted.
         s.phase = R::Phase::prepared;
         s.appliedRenderSHA256 = kDigest;
       },
       false},
      {"prepared", [](R::State& s) { s.phase = R::Phase::prepared; }, true},
      {"armed with applied",
       [](R::State& s) {
         s.phase = R::Phase::armed;
         s.appliedRenderSHA256 = kDigest;
       },
       true},
      {"started-at unchecked", [](R::State& s) { s.startedAt = "yesterday"; }, true},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh state, so a change cannot leak into the next row and the order
    // of the rows does not matter.
    R::State state = validState();
    c.change(state);
    EXPECT_EQ(accepted(state), c.accepted) << c.name;
  }
}

// Gives a probe that passes validation, with makeRenderProbe supplying the format, the target path
// and the PNG digest around the rendering. The PNG data is just four bytes, so validation cannot
// depend on a picture that decodes.
R::RenderProbe validProbe() {
  R::RenderedImage rendering{256, 256, kDigest, std::vector<std::int64_t>(12, 7), {0x89, 'P', 'N', 'G'}};
  return R::makeRenderProbe(rendering);
}

TEST(SystemIconRuntimeRecordsTest, ProbeRulesAcceptAndRefuseAsTabulated) {
  struct Case {
    const char* name;
    std::function<void(R::RenderProbe&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](R::RenderProbe&) {}, true},
      {"format", [](R::RenderProbe& p) { p.format = "x"; }, false},
      {"target", [](R::RenderProbe& p) { p.targetPath += "/"; }, false},
      {"255 wide", [](R::RenderProbe& p) { p.pixelWidth = 255; }, false},
      {"257 high", [](R::RenderProbe& p) { p.pixelHeight = 257; }, false},
      {"rgba upper non-hex accepted", [](R::RenderProbe& p) { p.rgbaSHA256 = std::string(64, 'Z'); }, true},
      {"rgba 63", [](R::RenderProbe& p) { p.rgbaSHA256.pop_back(); }, false},
      {"signature 256", [](R::RenderProbe& p) { p.colorSignature[11] = 256; }, false},
      {"signature short", [](R::RenderProbe& p) { p.colorSignature.pop_back(); }, false},
      {"png empty",
       [](R::RenderProbe& p) {
         // The digest is recomputed for the emptied data. Otherwise the row would be refused for a
         // digest mismatch and would not show that empty PNG data is refused in itself.
         p.pngData.clear();
         p.pngSHA256 = R::sha256Hex(p.pngData);
       },
       false},
      {"png digest upper",
       [](R::RenderProbe& p) {
         // The digest still names the right bytes and only its letter case differs, so the
         // comparison is exact. The row needs at least one letter in the digest, because toupper
         // leaves digits alone. The cast to unsigned char is required since toupper is undefined
         // for negative char values.
         for (char& c : p.pngSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       false},
      {"png digest other", [](R::RenderProbe& p) { p.pngData.push_back(0); }, false},
  };
  for (const Case& c : cases) {
    R::RenderProbe probe = validProbe();
    c.change(probe);
    bool ok = true;
    try {
      // Acceptance also has to hand the evidence through unchanged. This matters for the RGBA
      // digest, which is held to its length of 64 but not to hex digits: 64 times Z passes and 63
      // characters do not.
      const R::RenderedImage image = R::validatedRenderedImage(probe);
      EXPECT_EQ(image.pngData, probe.pngData);
      EXPECT_EQ(image.rgbaSHA256, probe.rgbaSHA256);
    } catch (const platform::ErrorException& error) {
      EXPECT_EQ(error.error().description, "A fresh icon render probe returned malformed evidence.") << c.name;
      ok = false;
    }
    EXPECT_EQ(ok, c.accepted) << c.name;
  }
}

TEST(SystemIconRuntimeRecordsTest, StateJSONIsSortedCompactWithoutNullsAndRoundTripsByteForByte) {
  R::State state = validState();
  const std::string text = R::encode(state);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("null"), std::string::npos);
  // The quoted null check above does not cover this: an absent optional must leave no key behind
  // at all.
  EXPECT_EQ(text.find("appliedRenderSHA256"), std::string::npos);
  EXPECT_EQ(text.find("finderInfoSHA256"), std::string::npos);
  EXPECT_NE(text.find(R"("targetPath":"\/System\/Applications\/Utilities\/Activity Monitor.app")"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. In
  // sorted order baselineFinder comes first of all keys. Within it hasCustomIcon leads only while
  // finderInfoSHA256 is absent, since that key would sort before it; the check must therefore run
  // before the digest is set below.
  EXPECT_EQ(text.rfind(R"({"baselineFinder":{"hasCustomIcon":false,"identity":{"birthTimeNanoseconds":4,)", 0), 0u)
      << text;
  EXPECT_NE(text.find(R"("phase":"applied")"), std::string::npos);
  const R::State decoded = R::decodeState(text);
  EXPECT_EQ(decoded, state);
  // Equal records are not enough here. The rewritten text must also match byte for byte, so a
  // change to key order, escaping or spacing between encode and decode would show.
  EXPECT_EQ(R::encode(decoded), text);

  // With the optionals filled in, the round trip also covers the branch where their keys are
  // written and read back.
  state.appliedRenderSHA256 = kDigest;
  state.baselineFinder.finderInfoSHA256 = kDigest;
  EXPECT_EQ(R::decodeState(R::encode(state)), state);
}

TEST(SystemIconRuntimeRecordsTest, DecoderRefusesMissingMistypedAndUnknownPhase) {
  nlohmann::json good = nlohmann::json::parse(R::encode(validState()));
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
  };
  const std::vector<Case> cases = {
      {"missing format", [](nlohmann::json& j) { j.erase("format"); }},
      {"schema as text", [](nlohmann::json& j) { j["schemaVersion"] = "1"; }},
      {"unknown phase", [](nlohmann::json& j) { j["phase"] = "finished"; }},
      {"phase capitalised", [](nlohmann::json& j) { j["phase"] = "Clean"; }},
      {"signature text", [](nlohmann::json& j) { j["baselineSignature"] = "0"; }},
      {"baseline finder missing", [](nlohmann::json& j) { j.erase("baselineFinder"); }},
      {"identity inode negative", [](nlohmann::json& j) { j["baselineFinder"]["identity"]["inode"] = -1; }},
  };
  for (const Case& c : cases) {
    nlohmann::json changed = good;
    c.change(changed);
    try {
      // The line after this call is reached only if the decoder let the damaged record through, so
      // it fails the test by itself. These faults carry the platform decoder's domain and code,
      // unlike the rule violations reported by validateState.
      R::decodeState(changed.dump());
      ADD_FAILURE() << c.name << " was decoded";
    } catch (const platform::ErrorException& error) {
      EXPECT_EQ(error.error().domain, "NSCocoaErrorDomain") << c.name;
      EXPECT_EQ(error.error().code, 4864) << c.name;
    }
  }
  // An explicit null and an unknown key are not errors for an optional field.
  good["appliedRenderSHA256"] = nullptr;
  good["somethingElse"] = 1;
  // The explicit null reads back as an absent value, the same as a missing key, and the unknown
  // key is ignored.
  EXPECT_FALSE(R::decodeState(good.dump()).appliedRenderSHA256.has_value());
  // The first text is well-formed JSON with the wrong top level, the second is cut short. Both
  // must surface as the platform's exception and not as the JSON library's own.
  EXPECT_THROW(R::decodeState("[]"), platform::ErrorException);
  EXPECT_THROW(R::decodeState("{"), platform::ErrorException);
}

// Every fault of a field is the platform decoder's one error; its debug description names the kind, the path
// of the value and why. An integral real and a null optional are no faults.
TEST(SystemIconRuntimeRecordsTest, EveryFieldFaultIsTheDecodersErrorNamingItsKindAndPath) {
  R::Report report;
  report.mode = "smoke";
  report.outcome = "failure";
  // The failure is optional and would be left out of the JSON if unset. It is filled in so that
  // the row for failure.code has a nested value to damage.
  report.failure = R::RuntimeFailure{"orvex.Quillet.SystemIconRuntime", 1, "x"};
  const nlohmann::json state = nlohmann::json::parse(R::encode(validState()));
  const nlohmann::json probe = nlohmann::json::parse(R::encode(validProbe()));
  const nlohmann::json reportJSON = nlohmann::json::parse(R::encode(report));
  // Selects both the valid JSON that a row starts from and the decoder that reads it, so the two
  // cannot get out of step.
  enum class Record { state, report, probe };
  struct Case {
    const char* name;
    Record record;
    std::function<void(nlohmann::json&)> change;
    const char* debugDescription;  // nullptr: decodes
  };
  const std::vector<Case> cases = {
      {"nested key missing", Record::state, [](nlohmann::json& j) { j["baselineFinder"]["identity"].erase("inode"); },
       "keyNotFound at baselineFinder.identity.inode: No value associated with key \"inode\"."},
      {"required null", Record::state, [](nlohmann::json& j) { j["format"] = nullptr; },
       "valueNotFound at format: Expected a value but found null instead."},
      {"integer as text", Record::state, [](nlohmann::json& j) { j["schemaVersion"] = "1"; },
       "typeMismatch at schemaVersion: Expected to decode a number."},
      {"file type above 32 bits", Record::state,
       [](nlohmann::json& j) { j["baselineFinder"]["identity"]["fileType"] = 4294967296ULL; },
       "dataCorrupted at baselineFinder.identity.fileType: Number does not fit."},
      {"negative inode", Record::state, [](nlohmann::json& j) { j["baselineFinder"]["identity"]["inode"] = -1; },
       "dataCorrupted at baselineFinder.identity.inode: Number does not fit."},
      {"signature element with a fraction", Record::state, [](nlohmann::json& j) { j["baselineSignature"][3] = 1.5; },
       "dataCorrupted at baselineSignature[3]: Number is not an integer."},
      {"inventory element no object", Record::state, [](nlohmann::json& j) { j["baselineInventory"] = {5}; },
       "typeMismatch at baselineInventory[0]: Expected to decode Dictionary."},
      {"optional of the wrong type", Record::state, [](nlohmann::json& j) { j["appliedRenderSHA256"] = 7; },
       "typeMismatch at appliedRenderSHA256: Expected to decode String."},
      {"unknown phase", Record::state, [](nlohmann::json& j) { j["phase"] = "finished"; },
       "dataCorrupted at phase: Cannot initialize Phase from invalid String value finished"},
      {"top level no object", Record::state, [](nlohmann::json& j) { j = nlohmann::json::array(); },
       "typeMismatch: Expected to decode Dictionary."},
      {"integral real", Record::state, [](nlohmann::json& j) { j["schemaVersion"] = 1.0; }, nullptr},
      {"failure code as text", Record::report, [](nlohmann::json& j) { j["failure"]["code"] = "1"; },
       "typeMismatch at failure.code: Expected to decode a number."},
      {"Boolean as number", Record::report, [](nlohmann::json& j) { j["cleanupProven"] = 1; },
       "typeMismatch at cleanupProven: Expected to decode Bool."},
      {"null optional record", Record::report, [](nlohmann::json& j) { j["failure"] = nullptr; }, nullptr},
      {"not Base64", Record::probe, [](nlohmann::json& j) { j["pngData"] = "not base64!"; },
       "dataCorrupted at pngData: Encountered Data is not valid Base64."},
      {"width above 63 bits", Record::probe, [](nlohmann::json& j) { j["pixelWidth"] = 9223372036854775808ULL; },
       "dataCorrupted at pixelWidth: Number does not fit."},
  };
  for (const Case& c : cases) {
    // Copies the chosen document, leaving the three originals intact for later rows.
    nlohmann::json changed = c.record == Record::state ? state : c.record == Record::report ? reportJSON : probe;
    c.change(changed);
    const std::string text = changed.dump();
    try {
      // Only whether the call throws matters, so the decoded value is dropped. The decoders check
      // form and not the rules of validateState.
      switch (c.record) {
        case Record::state: (void)R::decodeState(text); break;
        case Record::report: (void)R::decodeReport(text); break;
        case Record::probe: (void)R::decodeRenderProbe(text); break;
      }
      // Reached only after a successful decode, which is right just for the rows with a null
      // description, such as schemaVersion 1.0 being read as an integer.
      EXPECT_EQ(c.debugDescription, nullptr) << c.name << " was decoded";
    } catch (const platform::ErrorException& error) {
      // Fatal, unlike the checks after it, because the comparison at the end of this block needs a
      // real string. An unexpected refusal therefore ends the whole test, and later rows are not
      // run.
      ASSERT_NE(c.debugDescription, nullptr) << c.name << ": " << error.error().description;
      EXPECT_EQ(error.error().domain, "NSCocoaErrorDomain") << c.name;
      EXPECT_EQ(error.error().code, 4864) << c.name;
      // This text is the same whatever the fault, with typographic apostrophes that must match
      // exactly. Only the debug description below tells one fault from another.
      EXPECT_EQ(error.error().description, "The data couldn’t be read because it isn’t in the correct format.")
          << c.name;
      EXPECT_EQ(error.error().userInfo["NSDebugDescription"], c.debugDescription) << c.name;
    }
  }
}

TEST(SystemIconRuntimeRecordsTest, ProbeRecordCarriesBase64AndReportWithoutStateHasNoStateKeys) {
  R::RenderProbe probe = validProbe();
  // Seven bytes chosen to reach the awkward parts of Base64. 0, 1, 2 become AAEC; 3, 254, 255
  // become A/7/, whose slashes JSON then writes as \/; the lone 10 becomes Cg with two padding
  // signs.
  probe.pngData = {0, 1, 2, 3, 254, 255, 10};
  // Keeps the digest in step with the replaced bytes; the one from validProbe would belong to the
  // old data.
  probe.pngSHA256 = R::sha256Hex(probe.pngData);
  const std::string text = R::encode(probe);
  EXPECT_NE(text.find(R"("pngData":"AAECA\/7\/Cg==")"), std::string::npos) << text;
  EXPECT_EQ(R::decodeRenderProbe(text), probe);
  auto broken = nlohmann::json::parse(text);
  broken["pngData"] = "not base64!";
  EXPECT_THROW(R::decodeRenderProbe(broken.dump()), platform::ErrorException);

  // A report made without any saved state, as for a run that failed before it had one. Everything
  // not set here keeps its default.
  R::Report report;
  report.mode = "smoke";
  report.outcome = "failure";
  report.startedAt = report.finishedAt = "2026-01-02T03:04:05Z";
  report.failure = R::RuntimeFailure{"orvex.Quillet.SystemIconRuntime", 1, "x"};
  const std::string reportText = R::encode(report);
  // The key is searched with both its quotes, so a longer key or a value that merely contains the
  // word does not count as a match.
  for (const char* key : {"runIdentifier", "phase", "baselineRenderSHA256", "appliedRenderSHA256",
                          "restoredRenderSHA256", "recoveryFailure", "runtimeTokenIdentifier"})
    EXPECT_EQ(reportText.find(std::string("\"") + key + "\""), std::string::npos) << key;
  // The entry list is not optional: when empty it is written as an empty array, where the absent
  // optionals above leave no key.
  EXPECT_NE(reportText.find(R"("expectedEntryUUIDs":[])"), std::string::npos);
  EXPECT_NE(reportText.find(R"("failure":{"code":1,"description":"x","domain":"orvex.Quillet.SystemIconRuntime"})"),
            std::string::npos);
  EXPECT_EQ(R::decodeReport(reportText), report);
  EXPECT_EQ(R::encode(R::decodeReport(reportText)), reportText);
}

TEST(SystemIconRuntimeRecordsTest, ModesPhasesErrorsAndTextForms) {
  EXPECT_EQ(R::modeFromRawText("renderProbe"), R::Mode::renderProbe);
  EXPECT_FALSE(R::modeFromRawText("RenderProbe").has_value());
  EXPECT_FALSE(R::phaseFromRawText("done").has_value());
  // Checks that the two conversions are inverses for each listed phase, so a phase added with only
  // one of them fails here.
  for (R::Phase phase : R::kAllPhases) EXPECT_EQ(R::phaseFromRawText(R::rawText(phase)), phase);
  // Empty input is hashed like any other and gives the standard SHA-256 of zero bytes.
  EXPECT_EQ(R::sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The argument is seconds since the Unix epoch and the result is UTC: 1767225600 is the start of
  // 2026, and the remaining 97445 seconds are one day, 3 hours, 4 minutes and 5 seconds.
  EXPECT_EQ(R::timestampFor(1767323045), "2026-01-02T03:04:05Z");

  // The action and the path are fitted into a sentence that ends with the system's text for the
  // errno. The errno itself is kept as the underlying error's code, while the outer code is 2.
  // That sets these failures apart from runtimeError, which uses 1 and takes its message
  // unchanged.
  const platform::Error posix = R::posixError("open the runtime lock", "/x/runtime.lock", ELOOP);
  EXPECT_EQ(posix.code, 2);
  EXPECT_EQ(posix.description,
            std::string("Could not open the runtime lock at /x/runtime.lock: ") + std::strerror(ELOOP));
  EXPECT_EQ(posix.userInfo["NSUnderlyingError"]["code"], ELOOP);
  EXPECT_EQ(posix.userInfo["NSUnderlyingError"]["domain"], "NSPOSIXErrorDomain");
  const platform::Error plain = R::runtimeError("m");
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.description, "m");
}

}  // namespace
}  // namespace quillet::maintenance
