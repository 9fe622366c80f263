// The service manager's registration file runs with the duplicate-key table (support/CodecTables.h), through its
// reader of a state file: it holds no integer, and a document with any key repeated counts as no registration.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/servicemanagement/Registrations.h"
#include "support/CodecTables.h"
#include "support/TempDir.h"

namespace quillet::platform::servicemanagement::detail {
namespace {

using quillet::testing::CodecField;

TEST(ServiceRegistrationCodecTables, ARegistrationFileFollowsTheDuplicateKeyTable) {
  testsupport::ScopedTempDir root;
  Registration registration;
  registration.status = ServiceStatus::enabled;
  registration.bundle = "/Applications/Quillet.app";
  registration.label = "orvex.Quillet.Helper";
  registration.program = "/Applications/Quillet.app/Contents/Library/LaunchServices/QuilletHelper";
  registration.arguments = {"--daemon"};
  registration.machServices = {"orvex.Quillet.Helper"};
  // The file as the manager writes it: the six keys, sorted, compact.
  const std::string text = nlohmann::json{{"arguments", registration.arguments},
                                          {"bundle", registration.bundle},
                                          {"label", registration.label},
                                          {"machServices", registration.machServices},
                                          {"program", registration.program},
                                          {"status", std::string(statusText(registration.status))}}
                               .dump();
  const UniqueFd directory(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  quillet::testing::runCodecTables({
      CodecField::document("service registration", text, [&](const std::string& document) {
        std::ofstream(root.path() / "r.plist.state", std::ios::binary | std::ios::trunc) << document << "\n";
        return readRegistration(directory.get(), "r.plist.state") == std::optional<Registration>(registration);
      }),
  });
}

}  // namespace
}  // namespace quillet::platform::servicemanagement::detail
