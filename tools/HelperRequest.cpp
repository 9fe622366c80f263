// quillet-helper-request: sends requests without arguments to a running QuilletHelper, one connection per
// request, in the order given, and prints one line per reply. For tests and diagnosis of a daemon:
//
//   quillet-helper-request <socket> <anchor-public.pem> <request>...
//       request: health | restart | inventory | inspect:<bundle identifier>
//
// The daemon is checked as the application checks it (helper signing requirement, user 0; when the tool runs as
// the main program of a bundle and the kernel hides the root daemon's executable from it, the daemon packaged in
// that bundle stands for it, as for the application). Prints "<request> ok [<text>]", "<request> error <domain>
// <code> <description>", "<request> not-authorised <message>" (this user may not use the daemon) or "<request>
// refused <reason>"; exit status 0 when every request was answered, 2 otherwise.
#include <sys/prctl.h>

#include <iostream>
#include <string>

#include "contract/CodeSigningIdentity.h"
#include "contract/HelperClientAuthorisation.h"
#include "contract/HelperProtocol.h"
#include "platform/XpcConnection.h"
#include "platform/XpcPeerCheck.h"
#include "ToolArguments.h"

namespace xpc = quillet::platform::xpc;
namespace cs = quillet::platform::codesign;

namespace {

// <bundle>/Contents/Library/HelperTools/QuilletHelper when this program is <bundle>/Contents/MacOS/<name>.
std::optional<std::filesystem::path> packagedHelperOfOwnBundle() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto macos = self.parent_path();
  const auto contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  return contents / "Library" / "HelperTools" / "QuilletHelper";
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const auto command = quillet::tools::parseHelperRequestArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!command) {
    std::cerr << "usage: quillet-helper-request <socket> <anchor> health|restart|inventory|inspect:<id>...\n";
    return 64;
  }
  xpc::CodeSigningPeerPolicy policy;
  policy.requirementText = quillet::contract::helperSigningRequirement();
  policy.requiredUid = 0;
  policy.expectedRootExecutable = packagedHelperOfOwnBundle();
  const auto check = xpc::makeCodeSigningPeerCheck(cs::CodeSigning(cs::Settings{command->anchor}), policy);
  int status = 0;
  for (const std::string& request : command->requests) {
    // Each request is read when its turn comes: the ones before an unknown request are sent.
    const auto parsed = quillet::tools::parseHelperRequest(request);
    if (!parsed) {
      std::cerr << "unknown request " << request << "\n";
      return 64;
    }
    xpc::Array arguments;
    if (parsed->argument) arguments.push_back(xpc::Value(*parsed->argument));
    try {
      auto connection = xpc::Connection::connect(command->socket, quillet::contract::makeHelperXPCInterface(), check);
      const auto result = connection->call(parsed->selector, std::move(arguments), std::chrono::seconds(60));
      if (!result.reply && result.error && quillet::contract::isHelperNotAuthorisedError(*result.error)) {
        std::cout << request << " not-authorised " << quillet::contract::helperNotAuthorisedMessage("Quillet Helper")
                  << std::endl;
        status = 2;
        continue;
      }
      if (!result.reply) {
        std::cout << request << " refused " << result.error->description << std::endl;
        status = 2;
        continue;
      }
      const auto& reply = *result.reply;
      if (const auto* error = reply.back().asError()) {
        std::cout << request << " error " << error->domain << " " << error->code << " "
                  << xpc::toPlatformError(*error).description << std::endl;
      } else if (reply.size() == 2 && reply[0].as<std::string>()) {
        std::cout << request << " ok " << *reply[0].as<std::string>() << std::endl;
      } else {
        std::cout << request << " ok" << std::endl;
      }
    } catch (const quillet::platform::ErrorException& e) {
      std::cout << request << " refused " << e.error().description << std::endl;
      status = 2;
    }
  }
  return status;
}
