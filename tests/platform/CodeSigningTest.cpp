#include "platform/CodeSigning.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>
#include <thread>

#include "contract/SigningFixture.h"
#include "support/ShellCommand.h"
#include "support/TempDir.h"

namespace quillet::platform::codesign {
namespace {

using quillet::testing::SigningWorkspace;
using quillet::testing::writeTextFile;

Bytes readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void flipLastByte(const std::filesystem::path& path) {
  auto bytes = readAll(path);
  ASSERT_FALSE(bytes.empty());
  bytes.back() ^= 0x01;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 static_cast<std::streamsize>(bytes.size()));
}

void flipByteAt(const std::filesystem::path& path, std::size_t offset) {
  auto bytes = readAll(path);
  ASSERT_LT(offset, bytes.size());
  bytes[offset] ^= 0x01;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 static_cast<std::streamsize>(bytes.size()));
}

class CodeSigningTest : public ::testing::Test {
 protected:
  OSStatus validity(const std::filesystem::path& path, const std::optional<std::string>& requirement = std::nullopt) {
    StaticCode code;
    const auto signing = workspace.codeSigning();
    if (auto status = signing.createStaticCode(path, code); status != kStatusSuccess) return status;
    std::optional<Requirement> parsed;
    if (requirement) parsed = parseRequirement(*requirement);
    return signing.checkValidity(code, parsed ? &*parsed : nullptr);
  }

  std::filesystem::path signedBundle(const std::string& name) {
    auto bundle = workspace.makeBundle(name);
    workspace.sign(SigningWorkspace::helperOf(bundle), "orvex.Quillet.IconHelper", team, true,
                   quillet::testing::infoPlist("orvex.Quillet.IconHelper", "QuilletHelper", "24"));
    workspace.sign(bundle, "orvex.Quillet", team);
    return bundle;
  }

  SigningWorkspace workspace;
  SigningWorkspace::Identity team = workspace.identity("7QHM4RKX2V");
};

TEST_F(CodeSigningTest, SignedBundleAndHelperValidateAndStateTheirIdentity) {
  const auto bundle = signedBundle("valid");
  const auto helper = SigningWorkspace::helperOf(bundle);
  EXPECT_EQ(validity(bundle), kStatusSuccess);
  EXPECT_EQ(validity(bundle / "Contents" / "MacOS" / "Quillet"), kStatusSuccess);
  EXPECT_EQ(validity(helper), kStatusSuccess);
  EXPECT_EQ(validity(bundle, "anchor apple generic and identifier \"orvex.Quillet\" and certificate "
                             "leaf[subject.OU] = \"7QHM4RKX2V\""),
            kStatusSuccess);
  EXPECT_EQ(validity(bundle, "identifier \"orvex.Quillet.IconHelper\""), kStatusRequirementFailed);
  EXPECT_EQ(validity(bundle, "certificate leaf[subject.OU] = \"OTHERTEAM1\""), kStatusRequirementFailed);

  const auto signing = workspace.codeSigning();
  StaticCode code;
  ASSERT_EQ(signing.createStaticCode(helper, code), kStatusSuccess);
  SigningInformation information;
  ASSERT_EQ(signing.copySigningInformation(code, information), kStatusSuccess);
  EXPECT_EQ(information.identifier, "orvex.Quillet.IconHelper");
  EXPECT_EQ(information.teamIdentifier, "7QHM4RKX2V");
  ASSERT_TRUE(information.infoPlist);
  EXPECT_EQ(information.infoPlist->string("CFBundleVersion"), "24");
  ASSERT_TRUE(information.unique);
  EXPECT_EQ(information.unique->size(), 32u);
  Requirement designated;
  ASSERT_EQ(signing.copyDesignatedRequirement(code, designated), kStatusSuccess);
  EXPECT_EQ(designated.text(),
            "anchor apple generic and identifier \"orvex.Quillet.IconHelper\" and certificate leaf[subject.OU] = "
            "\"7QHM4RKX2V\"");
}

TEST_F(CodeSigningTest, AnyChangeAfterSigningFailsValidation) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    OSStatus status;
  };
  const Case cases[] = {
      {"one byte of a resource", [](const auto& b) { flipLastByte(b / "Contents/Resources/strings.txt"); },
       kStatusBadResource},
      {"one byte of the Info.plist", [](const auto& b) { flipLastByte(b / "Contents/Info.plist"); },
       kStatusBadResource},
      {"one byte of the main executable", [](const auto& b) { flipLastByte(b / "Contents/MacOS/Quillet"); },
       kStatusBadResource},
      {"an added file", [](const auto& b) { writeTextFile(b / "Contents/Resources/extra.txt", "x"); },
       kStatusBadResource},
      {"a removed file", [](const auto& b) { std::filesystem::remove(b / "Contents/Resources/strings.txt"); },
       kStatusBadResource},
      {"a file replaced by a link",
       [](const auto& b) {
         std::filesystem::remove(b / "Contents/Resources/strings.txt");
         std::filesystem::create_symlink("/etc/hostname", b / "Contents/Resources/strings.txt");
       },
       kStatusBadResource},
      {"the helper's own signature re-made by another key",
       [this](const auto& b) {
         workspace.sign(SigningWorkspace::helperOf(b), "orvex.Quillet.IconHelper", workspace.identity("7QHM4RKX2V"));
       },
       kStatusBadResource},
      {"one byte of the signature", [](const auto& b) { flipLastByte(b / "Contents/_CodeSignature/CodeResources"); },
       kStatusSignatureFailed},
      {"the signature removed", [](const auto& b) { std::filesystem::remove(b / "Contents/_CodeSignature/CodeResources"); },
       kStatusUnsigned},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto bundle = signedBundle("tamper" + std::to_string(n++));
    ASSERT_EQ(validity(bundle), kStatusSuccess) << c.name;
    c.change(bundle);
    EXPECT_EQ(validity(bundle), c.status) << c.name;
  }
  const auto bundle = signedBundle("helper-byte");
  flipByteAt(SigningWorkspace::helperOf(bundle), 0);  // a byte of the helper's code
  EXPECT_EQ(validity(SigningWorkspace::helperOf(bundle)), kStatusSignatureFailed);
}

// Bytes this process has read so far (read and pread calls alike).
std::uint64_t bytesRead() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  return 0;
}

// A bundle whose files were last changed a while ago is hashed once per process; a later change is seen all the
// same, also one that keeps the file's size and puts its modification time back.
TEST_F(CodeSigningTest, SettledFilesAreHashedOnceAndEveryLaterChangeIsStillSeen) {
  const auto bundle = workspace.makeBundle("settled");
  const auto resource = bundle / "Contents/Resources/large.bin";
  writeTextFile(resource, std::string(4 << 20, 'q'));
  workspace.sign(SigningWorkspace::helperOf(bundle), "orvex.Quillet.IconHelper", team, true,
                 quillet::testing::infoPlist("orvex.Quillet.IconHelper", "QuilletHelper", "24"));
  workspace.sign(bundle, "orvex.Quillet", team);
  // A fresh file is hashed at every check: it could still change within the tick of its change time. The file is
  // made fresh (a change of its status) right before two checks; a pair that ended more than two seconds after
  // that change (a loaded machine) may rightly have remembered it and is tried again.
  std::uint64_t before = 0;
  bool fresh = false;
  for (int attempt = 0; attempt < 20 && !fresh; ++attempt) {
    ASSERT_EQ(::chmod(resource.c_str(), 0644), 0);
    struct stat changed {};
    ASSERT_EQ(::stat(resource.c_str(), &changed), 0);
    before = bytesRead();
    ASSERT_EQ(validity(bundle), kStatusSuccess);
    ASSERT_EQ(validity(bundle), kStatusSuccess);
    fresh = std::chrono::system_clock::now() <
            std::chrono::system_clock::time_point(std::chrono::seconds(changed.st_ctim.tv_sec + 3));
  }
  ASSERT_TRUE(fresh) << "no two checks ran within two seconds of a change";
  EXPECT_GE(bytesRead() - before, 2u * (4 << 20));

  // Once the files have settled, the first check hashes them and the next one does not read them again.
  struct stat status {};
  ASSERT_EQ(::stat(resource.c_str(), &status), 0);
  while (std::chrono::system_clock::now() <
         std::chrono::system_clock::time_point(std::chrono::seconds(status.st_ctim.tv_sec + 4)))
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(validity(bundle), kStatusSuccess);
  before = bytesRead();
  ASSERT_EQ(validity(bundle), kStatusSuccess);
  EXPECT_LT(bytesRead() - before, static_cast<std::uint64_t>(4 << 20));

  // One byte changed in place, the size and the modification time kept: the change time tells.
  flipLastByte(resource);
  const struct timespec times[2] = {status.st_atim, status.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, resource.c_str(), times, 0), 0);
  EXPECT_EQ(validity(bundle), kStatusBadResource);
  // The helper, replaced by a changed copy under its name: a new file.
  const auto helper = SigningWorkspace::helperOf(bundle);
  ASSERT_EQ(validity(helper), kStatusSuccess);
  const auto copy = helper.parent_path() / "copy";
  std::filesystem::copy_file(helper, copy);
  flipByteAt(copy, 0);
  std::filesystem::rename(copy, helper);
  EXPECT_EQ(validity(helper), kStatusSignatureFailed);
}

// The helper's signature lies in its own file: a copy outside every bundle keeps its identity, and any change
// of the copy's code or signature is seen.
TEST_F(CodeSigningTest, TheHelpersSignatureTravelsWithItsExecutable) {
  const auto bundle = signedBundle("embedded");
  const auto helper = SigningWorkspace::helperOf(bundle);
  EXPECT_FALSE(std::filesystem::exists(bundle / "Contents/_CodeSignature/Library/HelperTools/QuilletHelper.signature"));
  const auto signing = workspace.codeSigning();
  auto identity = [&](const std::filesystem::path& path) {
    StaticCode code;
    SigningInformation information;
    EXPECT_EQ(signing.createStaticCode(path, code), kStatusSuccess);
    EXPECT_EQ(signing.copySigningInformation(code, information), kStatusSuccess);
    return information;
  };
  const auto original = identity(helper);

  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    OSStatus status;
  };
  const auto signatureLength = [](const std::filesystem::path& copy) {
    const auto bytes = readAll(copy);
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | bytes[bytes.size() - 24 + static_cast<std::size_t>(i)];
    return length;
  };
  const Case cases[] = {
      {"unchanged", [](const auto&) {}, kStatusSuccess},
      {"one byte of the code", [](const auto& copy) { flipByteAt(copy, 0); }, kStatusSignatureFailed},
      {"one byte of the signature",
       [&](const auto& copy) { flipByteAt(copy, readAll(copy).size() - 24 - signatureLength(copy) / 2); },
       kStatusSignatureFailed},
      {"the trailer damaged", [](const auto& copy) { flipLastByte(copy); }, kStatusUnsigned},
      {"a byte appended", [](const auto& copy) { std::ofstream(copy, std::ios::binary | std::ios::app) << 'x'; },
       kStatusUnsigned},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto copy = workspace.root() / ("copy" + std::to_string(n++)) / "QuilletHelper";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(helper, copy);
    c.change(copy);
    EXPECT_EQ(validity(copy), c.status) << c.name;
    if (c.status == kStatusSuccess) {
      const auto copied = identity(copy);
      EXPECT_EQ(copied.identifier, "orvex.Quillet.IconHelper");
      EXPECT_EQ(copied.unique, original.unique) << "the same code-directory identity";
      ASSERT_TRUE(copied.infoPlist);
      EXPECT_EQ(copied.infoPlist->string("CFBundleVersion"), "24");
    }
  }

  // Signing again replaces the embedded signature instead of adding a second one.
  const auto size = std::filesystem::file_size(helper);
  workspace.sign(helper, "orvex.Quillet.IconHelper", team, true,
                 quillet::testing::infoPlist("orvex.Quillet.IconHelper", "QuilletHelper", "24"));
  EXPECT_EQ(std::filesystem::file_size(helper), size);
  EXPECT_EQ(validity(helper), kStatusSuccess);
}

TEST_F(CodeSigningTest, ChainMustLeadToTheConfiguredAnchor) {
  auto bundle = workspace.makeBundle("foreign");
  workspace.sign(bundle, "orvex.Quillet", workspace.identity("7QHM4RKX2V", /*foreignAnchor=*/true));
  EXPECT_EQ(validity(bundle), kStatusSignatureFailed);

  const auto good = signedBundle("anchor");
  ::chmod(workspace.anchorPublicKeyPath().c_str(), 0666);
  EXPECT_EQ(validity(good), kStatusAnchorUnavailable);
  ::chmod(workspace.anchorPublicKeyPath().c_str(), 0644);
  EXPECT_EQ(validity(good), kStatusSuccess);
  CodeSigning missing(Settings{workspace.root() / "none.pem"});
  StaticCode code;
  ASSERT_EQ(missing.createStaticCode(good, code), kStatusSuccess);
  EXPECT_EQ(missing.checkValidity(code, nullptr), kStatusAnchorUnavailable);
  EXPECT_FALSE(statusMessage(kStatusAnchorUnavailable + 1000));
}

// A signing killed while it wrote the bundle's signature leaves its temporary beside it: the next signing is not
// to seal that file (which its own signature's rename then takes away), for the bundle a signed again and one
// signed for the first time alike; an executable's leftover temporary is written over.
TEST_F(CodeSigningTest, ALeftoverTemporaryOfAnInterruptedSigningIsNotSealed) {
  for (const bool signedBefore : {true, false}) {
    SCOPED_TRACE(signedBefore ? "signed before" : "never signed");
    const auto bundle = signedBefore ? signedBundle("interrupted-again") : workspace.makeBundle("interrupted-first");
    const auto signatures = bundle / "Contents" / "_CodeSignature";
    std::filesystem::create_directories(signatures);
    writeTextFile(signatures / "CodeResources.tmp", "half a signature");
    const auto helper = SigningWorkspace::helperOf(bundle);
    writeTextFile(helper.string() + ".signing", "half an executable");
    workspace.sign(helper, "orvex.Quillet.IconHelper", team, true,
                   quillet::testing::infoPlist("orvex.Quillet.IconHelper", "QuilletHelper", "24"));
    EXPECT_FALSE(std::filesystem::exists(helper.string() + ".signing"));
    workspace.sign(bundle, "orvex.Quillet", team);
    EXPECT_FALSE(std::filesystem::exists(signatures / "CodeResources.tmp"));
    EXPECT_EQ(validity(helper), kStatusSuccess);
    EXPECT_EQ(validity(bundle), kStatusSuccess);
  }
}

TEST_F(CodeSigningTest, UnsignedAndMissingCodeAreReportedApart) {
  auto bundle = workspace.makeBundle("plain");
  EXPECT_EQ(validity(bundle), kStatusUnsigned);
  EXPECT_EQ(validity(SigningWorkspace::helperOf(bundle)), kStatusUnsigned);
  EXPECT_EQ(validity(workspace.root() / "nothing-here"), kStatusStaticCodeNotFound);
  const auto signing = workspace.codeSigning();
  StaticCode code;
  ASSERT_EQ(signing.createStaticCode(bundle, code), kStatusSuccess);
  SigningInformation information;
  EXPECT_EQ(signing.copySigningInformation(code, information), kStatusSuccess);
  EXPECT_FALSE(information.identifier);
  EXPECT_FALSE(information.unique);
}

// The signing tool's sweeps (tests/platform/crash/codesign_case.sh): each action is killed at every write, sync,
// rename, removal and folder creation, each point is also run as a power cut of the folder, and so is the end of
// the action. "sign" signs again an executable (its signature embedded, through a synced temporary renamed over
// it) and a bundle (its detached signature) that were signed before: each is signed by the earlier signature or
// the new one (the bundle, in between, by none), its files untouched, and the next signing succeeds; when the tool
// has answered, both new signatures are durable. "keys" writes a leaf key, its public key and its certificate:
// each is absent or whole, and once the tool has answered, durable.
void sweepSigningTool(const std::string& action, const std::string& verify, int minimumPoints) {
  SCOPED_TRACE(action);
  testsupport::ScopedTempDir dir("codesign-crash");
  const std::string source = QUILLET_SOURCE_DIR;
  const std::string tool = std::string(QUILLET_BINARY_DIR) + "/tools/quillet-codesign";
  ASSERT_EQ(::access(tool.c_str(), X_OK), 0) << tool;
  const std::string script = "bash " + testsupport::shellQuote(source + "/tests/platform/crash/codesign_case.sh");
  const std::string world = testsupport::shellQuote(dir.str() + "/world");
  const std::string command = "QUILLET_CODESIGN=" + testsupport::shellQuote(tool) + " CRASHPROBE_WORLD=" + world +
                              " bash " + testsupport::shellQuote(source + "/tests/tools/crashprobe.sh") + " " +
                              testsupport::shellQuote(script + " setup " + world) + " " +
                              testsupport::shellQuote(script + " " + action + " " + world) + " " +
                              testsupport::shellQuote(script + " " + verify + " " + world) +
                              " write,fsync,rename,renameat,unlink,unlinkat,mkdir 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("failed: 0\n"), std::string::npos) << output;
  const auto at = output.find("crash points: ");
  ASSERT_NE(at, std::string::npos) << output;
  EXPECT_GE(std::stoi(output.substr(at + 14)), minimumPoints) << output;
}

TEST(CodeSigningCrash, SigningSurvivesAKillAndAPowerCutAtEveryPoint) {
  // Two temporaries written, synced and renamed, the folders synced, the old detached signature removed.
  sweepSigningTool("sign", "verify", 8);
}

TEST(CodeSigningCrash, WritingKeysAndACertificateSurvivesAKillAndAPowerCutAtEveryPoint) {
  // Three files, each written, synced, renamed and synced into the folder.
  sweepSigningTool("keys", "verify-keys", 12);
}

TEST(RequirementParser, ReadsTheFormsInUseAndNothingElse) {
  auto full = parseRequirement(
      "anchor apple generic and identifier \"orvex.Quillet\" and certificate leaf[subject.OU] = \"7QHM4RKX2V\"");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->anchorAppleGeneric);
  EXPECT_EQ(full->identifier, "orvex.Quillet");
  EXPECT_EQ(full->leafOrganizationalUnit, "7QHM4RKX2V");
  auto bare = parseRequirement("identifier orvex.Quillet and certificate leaf[subject.OU] = 7QHM4RKX2V");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->identifier, "orvex.Quillet");
  EXPECT_EQ(bare->text(), "identifier \"orvex.Quillet\" and certificate leaf[subject.OU] = \"7QHM4RKX2V\"");
  EXPECT_TRUE(parseRequirement("anchor apple generic"));
  for (const char* bad : {"", "anchor apple", "anchor apple generic and", "and identifier \"x\"",
                          "identifier", "identifier \"unterminated", "certificate leaf[subject.CN] = \"x\"",
                          "identifier \"a\" or identifier \"b\"", "identifier \"a\" identifier \"b\"",
                          "identifier \"a\" and identifier \"b\"", "anchor apple generic and anchor apple generic",
                          "info [CFBundleVersion] = \"1\""}) {
    EXPECT_FALSE(parseRequirement(bad)) << bad;
  }
}

TEST(SignatureFormat, ParsersRoundTripAndRefuseDamage) {
  CodeDirectory cd;
  cd.kind = CodeDirectory::Kind::bundle;
  cd.identifier = "orvex.Quillet";
  cd.teamIdentifier = "7QHM4RKX2V";
  cd.infoPlistSHA256 = std::string(64, 'a');
  cd.files = {{"Contents/A file", false, std::string(64, 'b')}, {"Contents/link", true, std::string(64, 'c')}};
  auto parsed = CodeDirectory::parse(cd.serialize());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->serialize(), cd.serialize());
  EXPECT_EQ(parsed->files[0].path, "Contents/A file");

  auto unsorted = cd;
  std::swap(unsorted.files[0], unsorted.files[1]);
  EXPECT_FALSE(CodeDirectory::parse(unsorted.serialize()));
  auto text = stringFromBytes(cd.serialize());
  EXPECT_FALSE(CodeDirectory::parse(bytesFromString(text.substr(0, text.size() - 1))));
  EXPECT_FALSE(CodeDirectory::parse(bytesFromString(text + "file x f y\n")));

  Signature s{cd.serialize(), bytesFromString("cert"), Bytes(64, 1)};
  auto back = Signature::parse(s.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->codeDirectory, s.codeDirectory);
  auto bytes = s.serialize();
  bytes.push_back(0);
  EXPECT_FALSE(Signature::parse(bytes));
  bytes.resize(bytes.size() - 2);
  EXPECT_FALSE(Signature::parse(bytes));
  EXPECT_FALSE(Signature::parse(bytesFromString("QUILLETSIG1\xff\xff\xff\xff")));
}

TEST(Ed25519, SignaturesVerifyWithTheOpenSslTool) {
  if (std::system("command -v openssl > /dev/null 2>&1") != 0) GTEST_SKIP() << "openssl(1) is not installed";
  SigningWorkspace workspace;
  const auto key = generatePrivateKeyPem();
  const auto message = bytesFromString("quillet-certificate 1\n");
  const auto signature = signEd25519(key, message);
  EXPECT_TRUE(verifyEd25519(rawPublicKey(key), message, signature));
  writeTextFile(workspace.root() / "key.pem", stringFromBytes(publicKeyPemFromPrivate(key)));
  writeTextFile(workspace.root() / "message", stringFromBytes(message));
  writeTextFile(workspace.root() / "signature", stringFromBytes(signature));
  const std::string command = "openssl pkeyutl -verify -rawin -pubin -inkey " + (workspace.root() / "key.pem").string() +
                              " -in " + (workspace.root() / "message").string() + " -sigfile " +
                              (workspace.root() / "signature").string() + " > /dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  // A key made by openssl, as the build makes its development keys, signs here too.
  const std::string generate = "openssl genpkey -algorithm ed25519 -out " + (workspace.root() / "dev.key").string();
  ASSERT_EQ(std::system(generate.c_str()), 0);
  const auto devKey = readAll(workspace.root() / "dev.key");
  EXPECT_TRUE(verifyEd25519(rawPublicKey(devKey), message, signEd25519(devKey, message)));
  EXPECT_FALSE(verifyEd25519(rawPublicKey(devKey), message, signature));
}

TEST(ProtectedPath, RefusesLocationsOthersCouldChange) {
  SigningWorkspace workspace;
  const auto file = workspace.root() / "dir" / "tool";
  writeTextFile(file, "x", 0755);
  EXPECT_TRUE(isProtectedPath(file, ::geteuid(), nullptr));
  // The reason names the place and who besides its owner may write there.
  const struct {
    std::filesystem::path path;
    mode_t mode;
    const char* whom;
  } writable[] = {
      {file.parent_path(), 0775, " is writable by its group"},
      {file.parent_path(), 0757, " is writable by others"},
      {file.parent_path(), 0777, " is writable by its group and others"},
      {file, 0775, " is writable by its group"},
      {file, 0757, " is writable by others"},
      {file, 0777, " is writable by its group and others"},
  };
  for (const auto& c : writable) {
    ::chmod(c.path.c_str(), c.mode);
    std::string reason;
    EXPECT_FALSE(isProtectedPath(file, ::geteuid(), &reason)) << c.path << " " << c.mode;
    EXPECT_EQ(reason, c.path.string() + c.whom);
    ::chmod(c.path.c_str(), 0755);
  }
  EXPECT_TRUE(isProtectedPath(file, ::geteuid(), nullptr));
  std::filesystem::create_symlink(file, workspace.root() / "link");
  EXPECT_FALSE(isProtectedPath(workspace.root() / "link", ::geteuid(), nullptr));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(isProtectedPath(file, 0, nullptr));
  } else {
    // Not root: the files belong to this user, which only a trusted owner of that id accepts.
    EXPECT_FALSE(isProtectedPath(file, 0, nullptr));
  }
}

}  // namespace
}  // namespace quillet::platform::codesign
