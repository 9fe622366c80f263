// quillet-codesign: the signing tool of the code-signing stand-in.
//
//   quillet-codesign genkey <private.pem>
//   quillet-codesign pubkey <private.pem> <public.pem>
//   quillet-codesign issue --anchor-key <anchor.pem> --leaf-key <leaf.pem> --team <T> [--name <CN>] --out <leaf.cert>
//   quillet-codesign sign --key <leaf.pem> --certificate <leaf.cert> --identifier <ID> [--team <T> | --no-team]
//                         [--info-plist <Info.plist>] <bundle or executable>
//   quillet-codesign verify --anchor <anchor-public.pem> [--requirement <text>] <bundle or executable>
//   quillet-codesign display <bundle or executable>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contract/HelperFingerprint.h"
#include "platform/CodeSigning.h"
#include "platform/DurableFileReplacement.h"
#include "ToolArguments.h"

namespace cs = quillet::platform::codesign;
using quillet::platform::Bytes;

namespace {

int usage() {
  std::cerr << "usage: quillet-codesign genkey|pubkey|issue|sign|verify|display ... (see the source header)\n";
  return 64;
}

// Binary mode keeps the bytes exactly as stored. A file that cannot be opened throws, which main
// turns into a message and status 1, while an empty file gives empty Bytes and is left for the
// caller's parser to judge.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keys and certificates are written durably: a power cut after the tool answered loses none of them.
void writeFile(const std::string& path, const Bytes& bytes, mode_t mode) {
  // The temporary name is the target plus ".tmp", so leaf.pem goes through leaf.pem.tmp in the
  // same directory, which must therefore be writable.
  quillet::platform::replaceFileDurably(path, path + ".tmp", bytes, mode);
}

// The options after the command (argv[2] on).
quillet::tools::CodesignArguments parse(int argc, char** argv, const std::vector<std::string>& flagNames) {
  // The vector drops the program name but keeps the command, and index 1 skips that: for "sign
  // --key k app" it holds sign, --key, k, app and parsing starts at --key.
  return quillet::tools::parseCodesignOptions(std::vector<std::string>(argv + 1, argv + argc), 1, flagNames);
}

std::string required(const quillet::tools::CodesignArguments& a, const std::string& name) {
  return quillet::tools::requiredCodesignOption(a, name);
}

// Returns 0 on success, 64 for a wrong call and 1 when verify or display fails; other failures
// leave as exceptions. A known command with the wrong argument count matches no branch and ends in
// the usage text.
int run(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "genkey" && argc == 3) {
    // A private key is readable by its owner only; public keys and certificates get 0644.
    writeFile(argv[2], cs::generatePrivateKeyPem(), 0600);
    return 0;
  }
  if (command == "pubkey" && argc == 4) {
    writeFile(argv[3], cs::publicKeyPemFromPrivate(readFile(argv[2])), 0644);
    return 0;
  }
  if (command == "issue") {
    auto a = parse(argc, argv, {});
    // The count check comes first because operator[] would insert an empty value for an absent
    // option.
    const auto name = a.options.count("--name") ? a.options["--name"] : "Quillet Development";
    auto certificate = cs::issueCertificate(readFile(required(a, "--anchor-key")), readFile(required(a, "--leaf-key")),
                                            name, required(a, "--team"));
    writeFile(required(a, "--out"), certificate.serialize(), 0644);
    return 0;
  }
  if (command == "sign") {
    auto a = parse(argc, argv, {"--no-team"});
    if (a.positional.size() != 1) return usage();
    cs::SigningRequest request;
    request.path = a.positional[0];
    request.identifier = required(a, "--identifier");
    request.leafPrivateKeyPem = readFile(required(a, "--key"));
    auto certificate = cs::Certificate::parse(readFile(required(a, "--certificate")));
    if (!certificate) throw std::runtime_error("the certificate is malformed");
    request.certificate = *certificate;
    const bool noTeam = std::find(a.flags.begin(), a.flags.end(), "--no-team") != a.flags.end();
    // --no-team wins even when --team is also given. Otherwise an explicit --team is used, and
    // without one the team comes from the certificate's organizational unit.
    if (!noTeam) request.teamIdentifier = a.options.count("--team") ? a.options["--team"] : certificate->organizationalUnit;
    if (a.options.count("--info-plist")) request.embeddedInfoPlist = readFile(a.options["--info-plist"]);
    cs::sign(request);
    return 0;
  }
  if (command == "verify") {
    auto a = parse(argc, argv, {});
    if (a.positional.size() != 1) return usage();
    cs::CodeSigning signing(cs::Settings{required(a, "--anchor")});
    std::optional<cs::Requirement> requirement;
    if (a.options.count("--requirement")) {
      requirement = cs::parseRequirement(a.options["--requirement"]);
      // A requirement that does not parse must stop here: left empty, it would reach checkValidity
      // as nullptr, just as if none had been asked for.
      if (!requirement) throw std::runtime_error("the requirement is invalid");
    }
    cs::StaticCode code;
    auto status = signing.createStaticCode(a.positional[0], code);
    // The check runs only on code that could be opened, so status keeps the first failure for the
    // message below.
    if (status == cs::kStatusSuccess) status = signing.checkValidity(code, requirement ? &*requirement : nullptr);
    if (status != cs::kStatusSuccess) {
      auto text = cs::statusMessage(status);
      // A status without a text is shown by number, so 5 would print as "OSStatus 5".
      std::cerr << a.positional[0] << ": " << (text ? *text : "OSStatus " + std::to_string(status)) << "\n";
      return 1;
    }
    std::cout << a.positional[0] << ": valid\n";
    return 0;
  }
  if (command == "display" && argc == 3) {
    // No anchor is needed because display never calls checkValidity: what it prints is what the
    // signature claims, not proof that it is valid.
    cs::CodeSigning signing(cs::Settings{});
    cs::StaticCode code;
    cs::SigningInformation information;
    if (signing.createStaticCode(argv[2], code) != cs::kStatusSuccess ||
        signing.copySigningInformation(code, information) != cs::kStatusSuccess) {
      std::cerr << argv[2] << ": no code\n";
      return 1;
    }
    std::cout << "identifier " << information.identifier.value_or("none") << "\nteam "
              << information.teamIdentifier.value_or("none") << "\ncdhash "
              << (information.unique ? quillet::contract::sha256HexDigest(*information.unique) : "none") << "\n";
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Status 1 thus covers both an error and a failed verify; only the text on standard error
    // tells them apart.
    std::cerr << "quillet-codesign: " << e.what() << "\n";
    return 1;
  }
}
