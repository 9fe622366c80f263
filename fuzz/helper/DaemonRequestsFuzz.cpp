// Requests as a peer might send them after the frame: decoded, checked against the helper interface as the
// listener checks them, then handed to the daemon's service, whose own decoding of the arguments (entry
// dictionaries, generations, paths, the mutation ticket) runs before any store is reached. The stores here refuse
// every call, so every request ends in a reply; a request that is never answered hangs the run (a finding).
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "contract/HelperProtocol.h"
#include "helper/daemon/ConflictingDaemons.h"
#include "helper/daemon/DaemonStores.h"
#include "helper/daemon/HelperService.h"
#include "platform/Error.h"
#include "platform/XpcCbor.h"

namespace {

namespace xpc = quillet::platform::xpc;
using namespace quillet::helper::daemon;

quillet::platform::ErrorException refused() {
  return quillet::platform::ErrorException(quillet::platform::Error{"orvex.Quillet.Fuzz", 1, nlohmann::json::object(), "refused"});
}

class RefusingStores final : public DaemonStores {
 public:
  std::unique_ptr<IconCacheEngine> makeIconCacheStore() override { throw refused(); }
  std::unique_ptr<FinderLayerStore> makeFinderLayerStore() override { throw refused(); }
  void beginDigestMemoScope() override {}
  void endDigestMemoScope() override {}
  void validateTargetGenerationIdentifier(const std::string&) override { throw refused(); }
};

class RefusingLaunchctl final : public LaunchctlRunner {
 public:
  int run(const std::vector<std::string>&) override { return -1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const xpc::Interface interface = quillet::contract::makeHelperXPCInterface();
  auto value = xpc::decodeCbor(quillet::platform::ByteView(data, size));
  if (!value) return 0;
  auto request = xpc::parseRequestMessage(std::move(*value));
  if (!request || interface.checkArguments(request->selector, request->arguments)) return 0;
  HelperServiceOptions options;
  options.healthResponse = "16:fuzz";
  options.stores = std::make_shared<RefusingStores>();
  options.launchctl = std::make_shared<RefusingLaunchctl>();
  options.launchDaemonPlistExists = [](const std::string&) { return false; };
  options.effectiveUid = [] { return uid_t{0}; };
  options.exitProcess = [] {};
  options.restartDelay = std::chrono::milliseconds(0);
  auto service = std::make_shared<HelperService>(std::move(options));
  std::promise<void> answered;
  auto done = answered.get_future();
  service->handle(request->selector, std::move(request->arguments),
                  [&answered](xpc::Array) { answered.set_value(); });
  done.wait();
  return 0;
}
