#pragma once
// The command lines of the programs in tools/: each parser takes the arguments after the program's name and
// answers what was asked for, or nothing for a usage error (the program then prints its usage). A parser does
// nothing else; its program's main() carries the request out. The refusals that are not usage errors are thrown
// as the programs always threw them (std::invalid_argument, std::out_of_range, std::runtime_error).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillet::tools {

// quillet-finder-icon apply <image.png> <item> | restore <item>
struct FinderIconCommand {
  bool apply = false;
  std::string image;  // apply only
  std::string item;
};
std::optional<FinderIconCommand> parseFinderIconArguments(const std::vector<std::string>& arguments);

// quillet-iconcache-driver <command> ROOT N: N as std::stoul reads it (throws when it is no number).
struct IconCacheDriverCommand {
  std::string command;
  std::string root;
  unsigned count = 0;
};
std::optional<IconCacheDriverCommand> parseIconCacheDriverArguments(const std::vector<std::string>& arguments);

// quillet-iconservices setup | show | register <application bundle>...
struct IconServicesToolCommand {
  enum class Mode { setup, show, registerBundles };
  Mode mode = Mode::setup;
  std::vector<std::string> bundles;  // registerBundles only
};
std::optional<IconServicesToolCommand> parseIconServicesToolArguments(const std::vector<std::string>& arguments);

// quillet-legacy-cleanup run --home <dir> --recovery <dir> [--store <id> <dir>]... [--evidence <source>]
//                            --target <path>... | seed-store <dir> <item>
// An option without its value throws std::invalid_argument naming the option.
struct LegacyCleanupCommand {
  struct Store {
    std::string identifier;
    std::string directory;
    bool operator==(const Store&) const = default;
  };
  bool seedStore = false;
  std::string storeDirectory, item;                 // seed-store
  std::string home, recovery, evidence;             // run
  std::vector<std::string> targets;                 // run: sorted, each once
  std::vector<Store> stores;                        // run: in argument order
};
std::optional<LegacyCleanupCommand> parseLegacyCleanupArguments(const std::vector<std::string>& arguments);

// quillet-helper-request <socket> <anchor> <request>...; each request is read as the program reaches it.
struct HelperRequestCommand {
  std::string socket;
  std::string anchor;
  std::vector<std::string> requests;
};
std::optional<HelperRequestCommand> parseHelperRequestArguments(const std::vector<std::string>& arguments);
// A request: health | restart | inventory | inspect:<bundle identifier>; nothing for an unknown one.
struct HelperRequest {
  std::string selector;
  std::optional<std::string> argument;  // inspect: the bundle identifier
};
std::optional<HelperRequest> parseHelperRequest(const std::string& request);

// quillet-xpc-probe call <socket> <anchor> <requirement> [uid [executable]] | serve <socket> <anchor>
// <requirement> <health text>; the uid as std::stoul reads it (throws when it is no number). Arguments after
// the executable are ignored, as they always were.
struct XpcProbeCommand {
  bool serve = false;
  std::string socket, anchor, requirement;
  std::optional<std::uint32_t> requiredUid;        // call
  std::optional<std::string> expectedExecutable;  // call
  std::string health;                             // serve
};
std::optional<XpcProbeCommand> parseXpcProbeArguments(const std::vector<std::string>& arguments);

// quillet-servicemanagement status|register|unregister <application bundle> [plist name] | ensure|print <Mach
// service name> | ping | quit. The plist name is the daemon's own when none is given.
struct ServiceManagementCommand {
  enum class Mode { status, registerService, unregisterService, ensure, print, ping, quit };
  Mode mode = Mode::status;
  std::string bundle, plistName;  // status, register, unregister
  std::string service;            // ensure, print
};
std::optional<ServiceManagementCommand> parseServiceManagementArguments(const std::vector<std::string>& arguments);

// quillet-servicemanager takes no argument (its system root comes from the environment).
struct ServiceManagerCommand {};
std::optional<ServiceManagerCommand> parseServiceManagerArguments(const std::vector<std::string>& arguments);

// quillet-codesign's options after its command: "--name value" pairs, the flags named, and the other words.
// An option in the last place throws std::runtime_error ("missing value for --name").
struct CodesignArguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> flags;
  std::vector<std::string> positional;
};
CodesignArguments parseCodesignOptions(const std::vector<std::string>& arguments, std::size_t first,
                                       const std::vector<std::string>& flagNames);
// The value of a required option; throws std::runtime_error ("missing --name") when it is absent.
std::string requiredCodesignOption(const CodesignArguments& arguments, const std::string& name);

}  // namespace quillet::tools
