/*
 * Builds a throwaway signing world on disk for tests that need signed code. The workspace's
 * constructor makes an anchor key and writes its public half into the temporary directory, and
 * codeSigning() gets that file's path, so certificates from identity() and the checker share one
 * anchor. A test usually goes from makeBundle() or writeTextFile() to identity(), then sign(),
 * then codeSigning(). The destructor deletes the directory, so paths obtained from a workspace
 * must not be used after it is gone.
 */
#pragma once
// Test signing identities and bundles for the code-signing stand-in: a temporary directory with an anchor
// key pair, leaf certificates for any team, and small application bundles with a helper executable.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/CodeSigning.h"

namespace quillet::testing {

namespace cs = platform::codesign;

// Creates missing parent folders, so the path needs one. The stream is a temporary that closes at
// the end of its statement, so the text is on file before chmod sets the mode, which the umask
// does not narrow.
inline void writeTextFile(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string infoPlist(const std::string& identifier, const std::string& executable,
                             const std::optional<std::string>& version) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "<key>CFBundleIdentifier</key><string>" + identifier + "</string>\n"
      "<key>CFBundleExecutable</key><string>" + executable + "</string>\n";
  // A missing version leaves the key out altogether, while an empty string still writes an empty
  // element, so a test can tell the two cases apart.
  if (version) text += "<key>CFBundleVersion</key><string>" + *version + "</string>\n";
  return text + "</dict>\n</plist>\n";
}

class SigningWorkspace {
 public:
  SigningWorkspace() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quillet-signing-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    // made points into the local array, so the path is copied. mkdtemp creates the directory with
    // mode 0700; the chmod after it lets other accounts enter and read.
    root_ = made;
    ::chmod(root_.c_str(), 0755);
    anchorKey_ = cs::generatePrivateKeyPem();
    const auto publicPem = cs::publicKeyPemFromPrivate(anchorKey_);
    writeTextFile(anchorPublicKeyPath(), std::string(publicPem.begin(), publicPem.end()));
  }
  ~SigningWorkspace() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which matters inside a
    // destructor.
    std::filesystem::remove_all(root_, ec);
  }
  // A copy would share root_, and the first of the two destroyed would delete the directory under
  // the other.
  SigningWorkspace(const SigningWorkspace&) = delete;
  SigningWorkspace& operator=(const SigningWorkspace&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path anchorPublicKeyPath() const { return root_ / "anchor.pem"; }
  cs::CodeSigning codeSigning() const { return cs::CodeSigning(cs::Settings{anchorPublicKeyPath()}); }

  struct Identity {
    platform::Bytes leafKey;
    cs::Certificate certificate;
  };
  // A leaf for the team, issued by this workspace's anchor, or by a foreign anchor when asked.
  Identity identity(const std::string& team, bool foreignAnchor = false) const {
    Identity id;
    id.leafKey = cs::generatePrivateKeyPem();
    // A foreign issuer is a fresh key that is dropped after this call, so its certificate does not
    // match anchor.pem.
    const auto issuer = foreignAnchor ? cs::generatePrivateKeyPem() : anchorKey_;
    id.certificate = cs::issueCertificate(issuer, id.leafKey, "Test Developer", team);
    return id;
  }

  void sign(const std::filesystem::path& path, const std::string& identifier, const Identity& id,
            bool withTeam = true, std::optional<std::string> embeddedPlist = std::nullopt) const {
    cs::SigningRequest request;
    request.path = path;
    request.identifier = identifier;
    request.leafPrivateKeyPem = id.leafKey;
    request.certificate = id.certificate;
    // Without the team, the request's identifier stays unset although the certificate still
    // carries its unit.
    if (withTeam) request.teamIdentifier = id.certificate.organizationalUnit;
    if (embeddedPlist) request.embeddedInfoPlist = platform::Bytes(embeddedPlist->begin(), embeddedPlist->end());
    cs::sign(request);
  }

  // <root>/<name>/Quillet.app with Contents/MacOS/Quillet (a copy of `executable` or a small script) and
  // Contents/Library/HelperTools/QuilletHelper.
  std::filesystem::path makeBundle(const std::string& name, const std::string& identifier = "orvex.Quillet",
                                   const std::optional<std::string>& version = std::string("1"),
                                   const std::optional<std::filesystem::path>& executable = std::nullopt) const {
    const auto bundle = root_ / name / "Quillet.app";
    writeTextFile(bundle / "Contents" / "Info.plist", infoPlist(identifier, "Quillet", version));
    const auto main = bundle / "Contents" / "MacOS" / "Quillet";
    // copy_file does not create folders, unlike writeTextFile, so the parent must exist first.
    std::filesystem::create_directories(main.parent_path());
    if (executable) {
      // Overwriting lets a test build the same bundle name twice.
      std::filesystem::copy_file(*executable, main, std::filesystem::copy_options::overwrite_existing);
      ::chmod(main.c_str(), 0755);
    } else {
      writeTextFile(main, "#!/bin/sh\nexit 0\n", 0755);
    }
    writeTextFile(bundle / "Contents" / "Resources" / "strings.txt", "resources\n");
    writeTextFile(bundle / "Contents" / "Library" / "HelperTools" / "QuilletHelper", "#!/bin/sh\nexit 0\n", 0755);
    return bundle;
  }

  // Only computes the path; it must stay in step with the one makeBundle writes.
  static std::filesystem::path helperOf(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "Library" / "HelperTools" / "QuilletHelper";
  }

 private:
  std::filesystem::path root_;
  platform::Bytes anchorKey_;
};

}  // namespace quillet::testing
