/*
 * Turns the argument lists of several command-line tools into small command structs, mostly by
 * matching a leading word together with the argument count. The functions share no state and do no
 * I/O, so each result depends on the arguments alone. A list that fits no form gives an empty
 * optional, which callers treat as a usage error, while some malformed values throw instead.
 * Helper requests are read in two stages: the command line is split first and each request string
 * is interpreted separately. The codesign options are likewise collected first, and a required one
 * is looked up afterwards in the collected result.
 */
#include "ToolArguments.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "contract/HelperProtocol.h"

namespace quillet::tools {

std::optional<FinderIconCommand> parseFinderIconArguments(const std::vector<std::string>& arguments) {
  // Must precede the read of arguments[0], which would be out of bounds on an empty list.
  if (arguments.empty()) return std::nullopt;
  const std::string& command = arguments[0];
  if (command == "apply" && arguments.size() == 3) return FinderIconCommand{true, arguments[1], arguments[2]};
  if (command == "restore" && arguments.size() == 2) return FinderIconCommand{false, "", arguments[1]};
  return std::nullopt;
}

std::optional<IconCacheDriverCommand> parseIconCacheDriverArguments(const std::vector<std::string>& arguments) {
  if (arguments.size() != 3) return std::nullopt;
  // The command word is passed on unchecked; only the count of three is enforced here.
  return IconCacheDriverCommand{arguments[0], arguments[1], static_cast<unsigned>(std::stoul(arguments[2]))};
}

std::optional<IconServicesToolCommand> parseIconServicesToolArguments(const std::vector<std::string>& arguments) {
  const std::string mode = arguments.empty() ? "" : arguments[0];
  using Mode = IconServicesToolCommand::Mode;
  if (mode == "setup" && arguments.size() == 1) return IconServicesToolCommand{Mode::setup, {}};
  if (mode == "show" && arguments.size() == 1) return IconServicesToolCommand{Mode::show, {}};
  // At least one bundle must follow, so "register" alone falls through to the usage error.
  if (mode == "register" && arguments.size() >= 2)
    return IconServicesToolCommand{Mode::registerBundles, std::vector<std::string>(arguments.begin() + 1, arguments.end())};
  return std::nullopt;
}

std::optional<LegacyCleanupCommand> parseLegacyCleanupArguments(const std::vector<std::string>& arguments) {
  LegacyCleanupCommand command;
  if (arguments.size() == 3 && arguments[0] == "seed-store") {
    command.seedStore = true;
    command.storeDirectory = arguments[1];
    command.item = arguments[2];
    return command;
  }
  if (arguments.empty() || arguments[0] != "run") return std::nullopt;
  // The set sorts the targets and drops duplicates: b, a, b ends up as a, b.
  std::set<std::string> targets;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    // Takes the word after the current option and advances i onto it, so the loop's own ++i lands
    // on the next option. With run --home /h --target /t, i goes from 1 to 2 here and then to 3.
    // The bounds test comes before the increment, so nothing past the end is read.
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) throw std::invalid_argument(arguments[i]);
      return arguments[++i];
    };
    if (arguments[i] == "--home") {
      command.home = value();
    } else if (arguments[i] == "--recovery") {
      command.recovery = value();
    } else if (arguments[i] == "--evidence") {
      command.evidence = value();
    } else if (arguments[i] == "--target") {
      targets.insert(value());
    } else if (arguments[i] == "--store") {
      // Two calls consume two words, identifier first, so their order must match the command line.
      std::string identifier = value();
      std::string directory = value();
      command.stores.push_back({std::move(identifier), std::move(directory)});
    } else {
      return std::nullopt;
    }
  }
  // Evidence and stores may be missing; home, recovery and at least one target may not.
  if (command.home.empty() || command.recovery.empty() || targets.empty()) return std::nullopt;
  command.targets.assign(targets.begin(), targets.end());
  return command;
}

std::optional<HelperRequestCommand> parseHelperRequestArguments(const std::vector<std::string>& arguments) {
  if (arguments.size() < 3) return std::nullopt;
  return HelperRequestCommand{arguments[0], arguments[1], std::vector<std::string>(arguments.begin() + 2, arguments.end())};
}

std::optional<HelperRequest> parseHelperRequest(const std::string& request) {
  namespace sel = contract::selectors;
  if (request == "health") return HelperRequest{std::string(sel::healthCheck), std::nullopt};
  if (request == "restart") return HelperRequest{std::string(sel::restartAfterPendingOperations), std::nullopt};
  if (request == "inventory") return HelperRequest{std::string(sel::inventoryIconCacheTransactions), std::nullopt};
  // rfind with position 0 can match only at the start, which makes it a prefix test. The prefix
  // has 8 characters, so "inspect:a.b" yields "a.b", and a bare "inspect:" yields an empty
  // argument rather than no request.
  if (request.rfind("inspect:", 0) == 0) return HelperRequest{std::string(sel::inspectIconCacheTransaction), request.substr(8)};
  return std::nullopt;
}

std::optional<XpcProbeCommand> parseXpcProbeArguments(const std::vector<std::string>& arguments) {
  const std::string mode = arguments.empty() ? "" : arguments[0];
  XpcProbeCommand command;
  if (mode == "call" && arguments.size() >= 4) {
    command.socket = arguments[1];
    command.anchor = arguments[2];
    command.requirement = arguments[3];
    // Optional words are positional, so an executable can be given only after a uid. An omitted
    // uid stays unset, which differs from an explicit 0.
    if (arguments.size() > 4) command.requiredUid = static_cast<std::uint32_t>(std::stoul(arguments[4]));
    if (arguments.size() > 5) command.expectedExecutable = arguments[5];
    return command;
  }
  if (mode == "serve" && arguments.size() == 5) {
    command.serve = true;
    command.socket = arguments[1];
    command.anchor = arguments[2];
    command.requirement = arguments[3];
    command.health = arguments[4];
    return command;
  }
  return std::nullopt;
}

std::optional<ServiceManagementCommand> parseServiceManagementArguments(const std::vector<std::string>& arguments) {
  using Mode = ServiceManagementCommand::Mode;
  const std::string mode = arguments.empty() ? "" : arguments[0];
  ServiceManagementCommand command;
  if ((mode == "ensure" || mode == "print") && arguments.size() == 2) {
    command.mode = mode == "ensure" ? Mode::ensure : Mode::print;
    command.service = arguments[1];
    return command;
  }
  if ((mode == "ping" || mode == "quit") && arguments.size() == 1) {
    command.mode = mode == "ping" ? Mode::ping : Mode::quit;
    return command;
  }
  if ((mode == "status" || mode == "register" || mode == "unregister") &&
      (arguments.size() == 2 || arguments.size() == 3)) {
    // The enclosing condition admits only three words, so the last branch can only mean
    // unregister.
    command.mode = mode == "status" ? Mode::status : mode == "register" ? Mode::registerService : Mode::unregisterService;
    command.bundle = arguments[1];
    command.plistName = arguments.size() == 3 ? arguments[2] : "orvex.Quillet.IconHelper.plist";
    return command;
  }
  return std::nullopt;
}

std::optional<ServiceManagerCommand> parseServiceManagerArguments(const std::vector<std::string>& arguments) {
  if (!arguments.empty()) return std::nullopt;
  // The struct is empty; the optional holding a value is itself the success signal.
  return ServiceManagerCommand{};
}

CodesignArguments parseCodesignOptions(const std::vector<std::string>& arguments, std::size_t first,
                                       const std::vector<std::string>& flagNames) {
  CodesignArguments parsed;
  for (std::size_t i = first; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument.rfind("--", 0) == 0) {
      // Flags are tested before options because they take no value. If only --f is a flag, "--f
      // --o x y" gives the flag --f, the option --o with value x, and the positional y.
      if (std::find(flagNames.begin(), flagNames.end(), argument) != flagNames.end()) {
        parsed.flags.push_back(argument);
      } else if (i + 1 < arguments.size()) {
        // The key stays the option's name because argument was bound before i moves. The next word
        // is taken as the value even if it starts with "--", and a repeated option keeps its last
        // value.
        parsed.options[argument] = arguments[++i];
      } else {
        throw std::runtime_error("missing value for " + argument);
      }
    } else {
      parsed.positional.push_back(argument);
    }
  }
  return parsed;
}

std::string requiredCodesignOption(const CodesignArguments& arguments, const std::string& name) {
  const auto found = arguments.options.find(name);
  // Only absence throws; an option given with an empty value is returned as it is.
  if (found == arguments.options.end()) throw std::runtime_error("missing " + name);
  return found->second;
}

}  // namespace quillet::tools
