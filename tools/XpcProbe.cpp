// quillet-xpc-probe: one end of a helper connection for tests and diagnosis.
//
//   quillet-xpc-probe call <socket> <anchor-public.pem> <server requirement> [required server uid
//                          [executable checked for a root service whose executable this user cannot see]]
//       connects, checks the service against the requirement, sends the health check and prints the reply.
//       Exit 0 on a reply, 2 when the service was refused or the call failed. The requirement "-" skips the
//       service check (diagnosis of a test service only; the product never connects this way).
//   quillet-xpc-probe serve <socket> <anchor-public.pem> <client requirement> <health text>
//       serves the health check until it receives SIGTERM; prints "ready" once listening. Every message is
//       authorised exactly as the daemon's listener does it (contract/HelperClientAuthorisation.h): root or the
//       admin group of the system-identity settings (QUILLET_ADMIN_GROUP / QUILLET_ADMIN_GID, or the settings
//       file below QUILLET_PLATFORM_ROOT), then the client requirement. The requirement "-" skips only the
//       second check (code identity), never the first.
//
// Like the application, the probe makes itself non-dumpable first, so that other processes of its user can
// neither trace it nor read its memory.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <unistd.h>

#include "contract/HelperClientAuthorisation.h"
#include "contract/HelperProtocol.h"
#include "platform/Paths.h"
#include "platform/SystemIdentity.h"
#include "platform/XpcConnection.h"
#include "platform/XpcPeerCheck.h"
#include "ToolArguments.h"

namespace xpc = quillet::platform::xpc;
namespace cs = quillet::platform::codesign;

namespace {

xpc::CodeSigningPeerPolicy policy(const std::string& requirement) {
  xpc::CodeSigningPeerPolicy p;
  p.requirementText = requirement;
  p.trustedOwner = ::geteuid();
  return p;
}

int call(const quillet::tools::XpcProbeCommand& command) {
  auto p = policy(command.requirement);
  if (command.requiredUid) p.requiredUid = static_cast<uid_t>(*command.requiredUid);
  if (command.expectedExecutable) p.expectedRootExecutable = *command.expectedExecutable;
  try {
    xpc::PeerCheck check = xpc::makeCodeSigningPeerCheck(cs::CodeSigning(cs::Settings{command.anchor}), p);
    if (command.requirement == "-") check = [](const xpc::PeerIdentity&) { return std::optional<std::string>(); };
    auto connection = xpc::Connection::connect(command.socket, quillet::contract::makeHelperXPCInterface(), check);
    auto result = connection->call(std::string(quillet::contract::selectors::healthCheck), {},
                                   std::chrono::seconds(30));
    if (!result.reply) {
      std::cout << "error " << result.error->domain << " " << result.error->code << " " << result.error->description
                << "\n";
      return 2;
    }
    const auto* health = (*result.reply)[0].as<std::string>();
    std::cout << "health " << (health ? *health : "(none)") << "\n";
    return 0;
  } catch (const quillet::platform::ErrorException& e) {
    std::cout << "refused " << e.error().description << "\n";
    return 2;
  }
}

int serve(const quillet::tools::XpcProbeCommand& command) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const std::string health = command.health;
  quillet::contract::HelperClientPolicy clientPolicy;
  clientPolicy.systemIdentity =
      quillet::platform::ConfiguredSystemIdentity::fromSettings(quillet::platform::Paths::fromEnvironment().systemRoot());
  if (command.requirement != "-") clientPolicy.clientRequirement = command.requirement;
  clientPolicy.trustedOwner = ::geteuid();
  xpc::ListenerOptions options;
  options.userCheck = quillet::contract::makeHelperUserCheck(clientPolicy.systemIdentity);
  const xpc::PeerCheck check = quillet::contract::makeHelperClientCheck(cs::CodeSigning(cs::Settings{command.anchor}), clientPolicy);
  xpc::Listener listener(
      command.socket, quillet::contract::makeHelperXPCInterface(), check,
      [health](const std::string& selector, xpc::Array, xpc::ReplyHandle reply) {
        if (selector == quillet::contract::selectors::healthCheck) reply.send({xpc::Value(health), xpc::Value()});
      },
      options);
  listener.activate();
  std::cout << "ready" << std::endl;
  int signal = 0;
  sigwait(&set, &signal);
  listener.invalidate();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  try {
    const auto command = quillet::tools::parseXpcProbeArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (command && !command->serve) return call(*command);
    if (command && command->serve) return serve(*command);
  } catch (const std::exception& e) {
    std::cerr << "quillet-xpc-probe: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: quillet-xpc-probe call <socket> <anchor> <requirement> [uid] | serve <socket> <anchor> "
               "<requirement> <health>\n";
  return 64;
}
