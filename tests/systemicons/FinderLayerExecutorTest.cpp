// The Finder-layer mutation executor on real extended attributes through the no-follow walk, and the
// Finder-layer mutation protocol with its rollback against a scripted daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/FileIdentity.h"
#include "platform/Xattr.h"
#include "systemicons/helperclient/ApplicationFinderLayerMutationExecutor.h"
#include "systemicons/HelperClientFixture.h"
#include "systemicons/helperclient/PrivilegedHelperOperations.h"

namespace quillet::systemicons::testing {
namespace {

namespace fs = std::filesystem;
using Executor = ApplicationFinderLayerMutationExecutor;
using Kind = QuilletApplicationFinderLayerMutationKind;
using Ticket = contract::QuilletApplicationFinderLayerMutationTicket;
using Case = Executor::ExecutionError::Case;

const std::string kBundleIdentifier = "com.example.Editor";
// Doubles as the generation written into tickets and the one the scripted reader gives by default,
// so the two agree unless a test changes one of them.
const std::string kGeneration(64, 'c');

// Builds a 32-byte FinderInfo value. The Finder flags are big-endian at bytes 8 and 9, so
// kHasCustomIcon (0x0400) is 0x04 in byte 8. The extra byte lies outside the flags:
// finderInfo(true, 0x11) has 0x11 in byte 0, 0x04 in byte 8 and zeros elsewhere, which shows
// whether other metadata survives a change.
platform::Bytes finderInfo(bool customIcon, std::uint8_t extra = 0) {
  platform::Bytes value(32, 0);
  value[0] = extra;
  if (customIcon) value[8] = 0x04;
  return value;
}

// Keeps a bundle on the real file system below a temporary Applications folder, which is the one
// supported root. Attributes and file identities are therefore genuine, and only the generation is
// scripted.
class FinderLayerExecutorTest : public HelperClientFixture {
 protected:
  FinderLayerExecutorTest() {
    applications = workspace.root() / "Applications";
    editor = applications / "Editor.app";
    fs::create_directories(editor / "Contents");
    env.supportedApplicationRoots = {applications};
    env.generations = generations;
  }

  // Fills in the device, inode and birth time found at the path at this moment. A ticket made
  // before the bundle is replaced keeps the old identity, which the replacement test depends on.
  // The payloads are taken as given, so a test can also build a ticket that does not fit the
  // bundle.
  Ticket ticketFor(Kind kind, const fs::path& app, platform::Bytes expected, platform::Bytes desired) {
    const auto identity = platform::identityAtPath(app.string());
    Ticket ticket;
    ticket.operationKind = rawText(kind);
    ticket.nonce = platform::Bytes(32, 9);
    ticket.bundleIdentifier = kBundleIdentifier;
    ticket.targetGenerationIdentifier = kGeneration;
    ticket.applicationPath = app.string();
    ticket.deviceID = identity.device;
    ticket.inode = identity.inode;
    ticket.birthTimeSeconds = identity.birthTime.seconds;
    ticket.birthTimeNanoseconds = identity.birthTime.nanoseconds;
    ticket.expectedFinderInfo = std::move(expected);
    ticket.desiredFinderInfo = std::move(desired);
    return ticket;
  }
  // Expects the flag to be set and the other bytes to be zero; a bundle stored with an extra byte
  // therefore does not match this ticket.
  Ticket maskTicket() { return ticketFor(Kind::mask, editor, finderInfo(true), finderInfo(false)); }

  // Empty when the attribute is absent, which keeps that state apart from a stored value of 32
  // zero bytes.
  std::optional<platform::Bytes> current(const fs::path& app) {
    return platform::xattr::get(app.string(), platform::xattr::kFinderInfo);
  }
  void store(const fs::path& app, const platform::Bytes& value) {
    platform::xattr::set(app.string(), platform::xattr::kFinderInfo, value);
  }

  // The executor's error, or a failure when it did not throw.
  platform::Error failure(const Ticket& ticket, Kind kind, const fs::path& url) {
    try {
      Executor::execute(ticket, kind, url, kBundleIdentifier, kGeneration, env);
    } catch (const platform::ErrorException& error) {
      return error.error();
    }
    // ADD_FAILURE does not leave the function, so the caller still gets an empty error and goes on
    // to its own expectations.
    ADD_FAILURE() << "no error";
    return {};
  }

  fs::path applications;
  fs::path editor;
  // Shared with env, so a script set by a test after construction still reaches the executor, and
  // the reads it makes can be counted here.
  std::shared_ptr<ScriptedApplicationGenerations> generations =
      std::make_shared<ScriptedApplicationGenerations>(kGeneration);
  Executor::Environment env;
  // Held by the protocol fixture's daemon handler while it copies beginAnswer.
  std::mutex generationMutex;
};

// The 0x11 in byte 0 has to come through both directions unchanged. A result of true means the
// attribute was written, false that it already had the desired value.
TEST_F(FinderLayerExecutorTest, AMaskClearsOnlyTheCustomIconFlagAndARestoreSetsItBack) {
  store(editor, finderInfo(true, 0x11));
  EXPECT_TRUE(Executor::execute(ticketFor(Kind::mask, editor, finderInfo(true, 0x11), finderInfo(false, 0x11)),
                                Kind::mask, editor, kBundleIdentifier, kGeneration, env));
  EXPECT_EQ(current(editor), finderInfo(false, 0x11));
  EXPECT_TRUE(Executor::execute(ticketFor(Kind::restore, editor, finderInfo(false, 0x11), finderInfo(true, 0x11)),
                                Kind::restore, editor, kBundleIdentifier, kGeneration, env));
  EXPECT_EQ(current(editor), finderInfo(true, 0x11));
  // Already as desired: nothing written, false.
  EXPECT_FALSE(Executor::execute(ticketFor(Kind::restore, editor, finderInfo(true, 0x11), finderInfo(true, 0x11)),
                                 Kind::restore, editor, kBundleIdentifier, kGeneration, env));
}

TEST_F(FinderLayerExecutorTest, AnAbsentAttributeMatchesAllZeroSoARestoreFromZeroSucceeds) {
  ASSERT_FALSE(current(editor));
  // The ticket expects 32 zero bytes although no attribute exists, and the comparison treats the
  // two as equal. Otherwise an icon flag could not be restored on a bundle that never had
  // FinderInfo.
  EXPECT_TRUE(Executor::execute(ticketFor(Kind::restore, editor, finderInfo(false), finderInfo(true)), Kind::restore,
                                editor, kBundleIdentifier, kGeneration, env));
  EXPECT_EQ(current(editor), finderInfo(true));
}

TEST_F(FinderLayerExecutorTest, TicketsThatAreNotWhatWasAskedForAreRefusedBeforeAnythingIsOpened) {
  auto base = maskTicket();
  const struct {
    const char* name;
    std::function<void(Ticket&)> change;
    // The operation the caller asks for, which may differ from the one in the ticket; the first
    // two cases depend on that difference.
    Kind kind;
    std::string detail;
  } cases[] = {
      {"restore ticket for an abort", [](Ticket& t) { t.operationKind = "restore"; }, Kind::abort,
       "the operation does not match the request"},
      {"unknown kind", [](Ticket& t) { t.operationKind = "paint"; }, Kind::mask, "the operation does not match the request"},
      {"other bundle", [](Ticket& t) { t.bundleIdentifier = "com.example.Other"; }, Kind::mask,
       "the bundle identifier does not match"},
      {"other generation", [](Ticket& t) { t.targetGenerationIdentifier = std::string(64, 'd'); }, Kind::mask,
       "the generation does not match"},
      {"other path", [](Ticket& t) { t.applicationPath += "x"; }, Kind::mask, "the application path does not match"},
      {"short nonce", [](Ticket& t) { t.nonce.resize(31); }, Kind::mask, "the nonce is malformed"},
      {"long expected", [](Ticket& t) { t.expectedFinderInfo.resize(33); }, Kind::mask, "the FinderInfo payload is malformed"},
      {"short desired", [](Ticket& t) { t.desiredFinderInfo.resize(31); }, Kind::mask, "the FinderInfo payload is malformed"},
      {"mask without the flag", [](Ticket& t) { t.expectedFinderInfo = finderInfo(false, 1); }, Kind::mask,
       "the mask direction is invalid"},
      {"restore that also changes byte 9",
       [](Ticket& t) {
         // Turned into a proper restore first, with the flag clear before and set after, so that
         // byte 9 is the only thing wrong. That byte belongs to the Finder flags as well, but not
         // to the custom icon bit.
         t.operationKind = "restore";
         t.expectedFinderInfo = finderInfo(false);
         t.desiredFinderInfo = finderInfo(true);
         t.desiredFinderInfo[9] = 1;
       },
       Kind::restore, "it changes Finder metadata outside kHasCustomIcon"},
  };
  store(editor, finderInfo(true));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one change does not carry over into the next ticket.
    auto ticket = base;
    c.change(ticket);
    const auto error = failure(ticket, c.kind, editor);
    EXPECT_EQ(error.code, static_cast<std::int64_t>(Case::invalidTicket));
    EXPECT_EQ(error.description, "The Helper returned an invalid Finder mutation ticket: " + c.detail);
  }
  EXPECT_EQ(current(editor), finderInfo(true));
  // No generation was read, so the refusal came from the ticket's own values before the bundle was
  // examined.
  EXPECT_TRUE(generations->reads().empty());
}

TEST_F(FinderLayerExecutorTest, OnlyApplicationsInsideASupportedFolderAreOpened) {
  fs::create_directories(applications / "Utilities" / "Tool.app");
  fs::create_directories(applications / "Tool.APP");
  fs::create_directories(applications / "Suite.app" / "Contents" / "Tool.app");
  fs::create_directories(workspace.root() / "home" / "Applications" / "Tool.app");
  // A subfolder of the root and an extension in capitals are both accepted, and so is the trailing
  // slash added below.
  for (const auto& accepted : {applications / "Utilities" / "Tool.app", applications / "Tool.APP"}) {
    // The caller owns the returned descriptor and has to close it.
    const int fd = Executor::openApplicationDirectory(accepted.string() + "/", env.supportedApplicationRoots);
    EXPECT_GE(fd, 0) << accepted;
    ::close(fd);
  }
  // In order: a bundle nested in another bundle, a path with ".." although it leads back to an
  // accepted application, the root itself, a relative path, an Applications folder that is not a
  // configured root, and an embedded NUL. System calls end a path at the NUL, so the last one
  // would otherwise be checked as one path and opened as a shorter one.
  const std::string refused[] = {
      (applications / "Suite.app" / "Contents" / "Tool.app").string(),
      applications.string() + "/../Applications/Tool.APP",
      applications.string(),
      "Applications/Tool.app",
      (workspace.root() / "home" / "Applications" / "Tool.app").string(),
      applications.string() + "/Tool.app" + std::string(1, '\0') + "x",
  };
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    try {
      ::close(Executor::openApplicationDirectory(path, env.supportedApplicationRoots));
      ADD_FAILURE() << "opened";
    } catch (const Executor::ExecutionError& error) {
      // The kind is checked besides the text, so that a failed open, which is reported as posix,
      // cannot pass for a refusal of the location.
      EXPECT_EQ(error.kind(), Case::unsupportedTarget);
      EXPECT_EQ(error.error().description, "The Finder mutation target is outside a supported Applications folder.");
    }
  }
}

TEST_F(FinderLayerExecutorTest, ASymbolicLinkOnTheLiteralPathFailsTheWalk) {
  fs::create_directories(workspace.root() / "Elsewhere" / "Linked.app");
  fs::create_directory_symlink(workspace.root() / "Elsewhere" / "Linked.app", applications / "Linked.app");
  // The ticket names the link itself and the link lies inside the supported folder, so the path
  // comparison and the folder check pass. What stops it is the walk, which does not follow links.
  auto ticket = ticketFor(Kind::mask, applications / "Linked.app", finderInfo(true), finderInfo(false));
  const auto error = failure(ticket, Kind::mask, applications / "Linked.app");
  EXPECT_EQ(error.code, static_cast<std::int64_t>(Case::posix));
  // The walk gives ELOOP for a link it may not follow. The wording of strerror differs between
  // systems, so the expected text is built from it.
  EXPECT_EQ(error.description, std::string("Could not open the application path: ") + std::strerror(ELOOP));
}

TEST_F(FinderLayerExecutorTest, MalformedForeignOrReplacedTargetsAreRefusedAndNotTouched) {
  // One byte short here and one byte long further down: a value that is not exactly 32 bytes is
  // refused rather than padded or cut.
  platform::xattr::set(editor.string(), platform::xattr::kFinderInfo, platform::Bytes(31, 4));
  auto error = failure(maskTicket(), Kind::mask, editor);
  EXPECT_EQ(error.description, "The application has malformed Finder metadata.");
  platform::xattr::set(editor.string(), platform::xattr::kFinderInfo, platform::Bytes(33, 4));
  EXPECT_EQ(failure(maskTicket(), Kind::mask, editor).description, "The application has malformed Finder metadata.");
  // Still 33 bytes, so the malformed value was neither replaced nor shortened.
  EXPECT_EQ(current(editor)->size(), 33u);

  store(editor, finderInfo(true, 0x22));  // a value the ticket did not expect
  EXPECT_EQ(failure(maskTicket(), Kind::mask, editor).description,
            "The application Finder metadata changed before it could be updated.");
  EXPECT_EQ(current(editor), finderInfo(true, 0x22));

  store(editor, finderInfo(true));
  // Made while the first bundle is in place, so it holds that bundle's identity.
  const auto ticket = maskTicket();
  fs::rename(editor, applications / "Old.app");
  // A new directory at the same path, given the same FinderInfo below. Path and attribute still
  // match the ticket, which leaves the file identity as the only difference to detect.
  fs::create_directories(editor);
  store(editor, finderInfo(true));
  EXPECT_EQ(failure(ticket, Kind::mask, editor).description,
            "The application changed before its Finder icon layer could be updated.");
  EXPECT_EQ(current(editor), finderInfo(true));

  // The very first read already gives another generation. The ticket below is made anew for the
  // present directory, so its identity fits and only the generation can be the reason.
  generations->script({std::string(64, 'e')});
  EXPECT_EQ(failure(maskTicket(), Kind::mask, editor).description,
            "The application changed before its Finder icon layer could be updated.");
  EXPECT_EQ(current(editor), finderInfo(true));
}

TEST_F(FinderLayerExecutorTest, AGenerationChangeAfterTheWriteIsRolledBackAndTheFirstErrorThrown) {
  store(editor, finderInfo(true));
  generations->script({kGeneration, std::string(64, 'e')});  // before the write: same; after: changed
  const auto error = failure(maskTicket(), Kind::mask, editor);
  EXPECT_EQ(error.code, static_cast<std::int64_t>(Case::targetChanged));
  // The mask had already cleared byte 8 when the second read failed; the rollback put 0x04 back.
  // Because that worked, the error is targetChanged and not rollbackFailed.
  EXPECT_EQ(current(editor), finderInfo(true));
}

TEST_F(FinderLayerExecutorTest, AForeignValueFoundByTheRollbackIsLeftAloneAndReportedAsUnconfirmed) {
  store(editor, finderInfo(true));
  // The generation read after the write stands in for another writer: it changes the attribute, then reports
  // the application changed.
  generations->script({kGeneration, std::string(64, 'e')});
  // The second read is the one after the write. By then the executor has stored finderInfo(false),
  // and the callback overwrites it with a value that has 0x33 in byte 0.
  generations->setBeforeAnswer([this](int read) {
    if (read == 2) store(editor, finderInfo(false, 0x33));
  });
  const auto error = failure(maskTicket(), Kind::mask, editor);
  EXPECT_EQ(error.code, static_cast<std::int64_t>(Case::rollbackFailed));
  // Both causes are kept, joined by a semicolon: first the error that made the rollback necessary,
  // then the one that stopped it.
  EXPECT_EQ(error.description,
            "The Finder metadata update failed and its local rollback could not be confirmed: The application changed "
            "before its Finder icon layer could be updated.; The application Finder metadata changed before it could "
            "be updated.");
  // The rollback expects the value the executor wrote. It finds 0x33 in byte 0 instead, so it
  // leaves the attribute alone rather than destroy another writer's change.
  EXPECT_EQ(current(editor), finderInfo(false, 0x33));
}

TEST(FinderLayerSystemCallErrors, PermissionRefusalsBecomeTheAppManagementError) {
  // Both codes have to lead to the same advice, since either can be the answer to a write that is
  // not permitted.
  for (int code : {EPERM, EACCES}) {
    const auto error = Executor::systemCallError("update the application FinderInfo", code);
    EXPECT_EQ(error.domain, "orvex.Quillet.IconHelper");
    EXPECT_EQ(error.code, 7);
    EXPECT_EQ(error.description, "Allow Quillet in System Settings > Privacy & Security > App Management, then retry.");
    // The original errno stays available below the general message, so the two refusals can still
    // be told apart.
    EXPECT_EQ(error.userInfo["NSUnderlyingError"]["code"], code);
  }
  // Other codes keep the plain form, in which the action passed in becomes part of the sentence.
  const auto other = Executor::systemCallError("synchronize the application FinderInfo", ENOSPC);
  EXPECT_EQ(other.description, std::string("Could not synchronize the application FinderInfo: ") + std::strerror(ENOSPC));
}

// ---- The Finder-layer mutation protocol ----

class FinderLayerProtocolTest : public FinderLayerExecutorTest {
 protected:
  // Adds a manager and a scripted daemon to the executor's world. The handler has to be registered
  // before the daemon starts, so that the first begin request finds it.
  void SetUp() override {
    FinderLayerExecutorTest::SetUp();
    auto environment = this->environment();
    environment.supportedApplicationFolders = {splitPath(applications)};
    // A copy of env, so replacing its fields later has no effect on the manager. The generations
    // object is held by pointer and remains shared, so a script set later still works.
    environment.finderLayerEnvironment = std::make_shared<Executor::Environment>(env);
    manager = makeManager(environment);
    daemon.on(sel::beginApplicationFinderLayerMutation, [this](xpc::Array arguments, xpc::ReplyHandle reply) {
      // In a begin request the path is argument 2 and the operation argument 3.
      const auto path = *arguments[2].as<std::string>();
      const auto kind = *arguments[3].as<std::string>();
      std::function<xpc::Array(const std::string&, const std::string&)> answer;
      {
        std::lock_guard lock(generationMutex);
        // Copied under the lock and called after it is released, so building a ticket, which reads
        // the file system, does not hold the mutex.
        answer = beginAnswer;
      }
      reply.send(answer(path, kind));
    });
    daemon.start();
  }

  // Turns an absolute path into its components without the root: "/a/Applications" becomes {"a",
  // "Applications"}.
  static std::vector<std::string> splitPath(const fs::path& path) {
    std::vector<std::string> components;
    for (const auto& part : path) {
      if (part != "/") components.push_back(part.string());
    }
    return components;
  }

  // Answers like a daemon that agrees to the request. A mask goes from flag set to flag clear;
  // restore and abort go the other way. The identity is read when the request arrives, and the
  // empty second value means no error.
  xpc::Array issue(const std::string& path, const std::string& kind) {
    const bool mask = kind == "mask";
    auto ticket = ticketFor(mask ? Kind::mask : kind == "abort" ? Kind::abort : Kind::restore, path,
                            finderInfo(mask), finderInfo(!mask));
    return {xpc::Value(ticket.encode()), xpc::Value()};
  }

  // Waits for the manager's reply and returns its error. An empty result is success, which is why
  // the tests write EXPECT_FALSE(mutate(...)).
  std::optional<platform::Error> mutate(Kind kind, const fs::path& url) {
    ErrorProbe probe;
    manager->performApplicationFinderLayerMutation(kind, url, kBundleIdentifier, kGeneration,
                                                   PrivilegedHelperRegistrationPolicy::requireEnabled, probe.callback());
    return std::get<0>(probe.wait());
  }

  // The default issues a ticket for each request; a test replaces it to leave out the ticket or to
  // refuse an abort.
  std::function<xpc::Array(const std::string&, const std::string&)> beginAnswer =
      [this](const std::string& path, const std::string& kind) { return issue(path, kind); };
  std::shared_ptr<PrivilegedHelperManager> manager;
};

TEST_F(FinderLayerProtocolTest, AMaskIsAppliedAndConfirmed) {
  store(editor, finderInfo(true));
  EXPECT_FALSE(mutate(Kind::mask, editor));
  EXPECT_EQ(current(editor), finderInfo(false));
  ASSERT_EQ(daemon.count(sel::confirmApplicationFinderLayerMutation), 1u);
  const auto confirmed = daemon.argumentsOf(sel::confirmApplicationFinderLayerMutation).at(0);
  // The ticket goes back as the first argument of the confirmation, so the daemon can tell which
  // mutation was carried out.
  EXPECT_EQ(Ticket::decode(*confirmed[0].asObject())->operationKind, "mask");
}

TEST_F(FinderLayerProtocolTest, AnApplicationReachedThroughALinkIsMutatedUnderItsResolvedPath) {
  store(editor, finderInfo(true));
  fs::create_directories(workspace.root() / "Links");
  fs::create_directory_symlink(editor, workspace.root() / "Links" / "Editor.app");
  // The executor refuses a link on the path it is given, so this can succeed only if the link is
  // resolved beforehand.
  EXPECT_FALSE(mutate(Kind::mask, workspace.root() / "Links" / "Editor.app"));
  EXPECT_EQ(current(editor), finderInfo(false));
  const auto begin = daemon.argumentsOf(sel::beginApplicationFinderLayerMutation).at(0);
  // The daemon is already asked with the resolved path, so its ticket and the executor's walk
  // refer to the same literal path.
  EXPECT_EQ(*begin[2].as<std::string>(), editor.string());
}

TEST_F(FinderLayerProtocolTest, ABeginReplyWithoutTicketSucceedsWithoutTouchingTheBundle) {
  store(editor, finderInfo(true));
  // Neither a ticket nor an error: the daemon has nothing to change, so nothing is written and
  // there is nothing to confirm.
  beginAnswer = [](const std::string&, const std::string&) { return xpc::Array{xpc::Value(), xpc::Value()}; };
  EXPECT_FALSE(mutate(Kind::mask, editor));
  EXPECT_EQ(current(editor), finderInfo(true));
  EXPECT_EQ(daemon.count(sel::confirmApplicationFinderLayerMutation), 0u);
}

TEST_F(FinderLayerProtocolTest, AFailedMaskWithAConfirmedAbortKeepsTheExecutorErrorAndSaysTheRollbackHeld) {
  store(editor, finderInfo(true, 0x22));  // the mask ticket expects another value: compare-and-swap fails
  beginAnswer = [this](const std::string& path, const std::string& kind) {
    if (kind == "abort") return xpc::Array{xpc::Value(), xpc::Value()};  // nothing to undo
    return issue(path, kind);
  };
  const auto error = mutate(Kind::mask, editor);
  // Stops the test if there was no error, since the lines below dereference it.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kApplicationFinderLayerMutationErrorDomain);
  EXPECT_EQ(error->code, 1);
  EXPECT_EQ(error->description, "The application Finder metadata changed before it could be updated.");
  EXPECT_TRUE(finderLayerRollbackConfirmed(*error));
  // One begin for the mask and one for the abort that follows its failure. The abort comes back
  // without a ticket, and that counts as a confirmed rollback.
  EXPECT_EQ(daemon.count(sel::beginApplicationFinderLayerMutation), 2u);
  // The 0x22 written by someone else survives both the failed mask and the abort.
  EXPECT_EQ(current(editor), finderInfo(true, 0x22));
}

TEST_F(FinderLayerProtocolTest, AFailedMaskWhoseAbortCannotBeginIsReportedUnconfirmed) {
  store(editor, finderInfo(true, 0x22));
  beginAnswer = [this](const std::string& path, const std::string& kind) {
    if (kind == "abort") {
      // The abort itself is refused here, so nobody can say whether the daemon still holds the
      // mask as open.
      xpc::ErrorValue error{"orvex.Quillet.ApplicationFinderLayerStore", 110, {}};
      error.userInfo.emplace_back(xpc::Value("NSLocalizedDescription"), xpc::Value("No abort."));
      return xpc::Array{xpc::Value(), xpc::Value(error)};
    }
    return issue(path, kind);
  };
  const auto error = mutate(Kind::mask, editor);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kApplicationFinderLayerMutationErrorDomain);
  // Code 2 marks an unconfirmed rollback, whereas the confirmed one above keeps the executor's
  // error with code 1.
  EXPECT_EQ(error->code, 2);
  EXPECT_EQ(error->description,
            "The Finder icon preparation failed and its rollback could not be confirmed: The application Finder "
            "metadata changed before it could be updated.; No abort.");
  EXPECT_FALSE(finderLayerRollbackConfirmed(*error));
}

TEST(FinderLayerRollbackErrors, TheAppManagementErrorKeepsItsDomainAndCode) {
  // This error asks the user to change a setting, so its domain and code have to survive the
  // wrapping for a caller to recognise it.
  platform::Error appManagement = Executor::systemCallError("update the application FinderInfo", EPERM);
  const auto confirmed = finderLayerRollbackConfirmedError(appManagement);
  EXPECT_EQ(confirmed.domain, "orvex.Quillet.IconHelper");
  EXPECT_EQ(confirmed.code, 7);
  EXPECT_TRUE(finderLayerRollbackConfirmed(confirmed));
  EXPECT_EQ(confirmed.description, appManagement.description);
  const platform::Error other{"x", 3, {{"NSLocalizedDescription", "other"}}, "other"};
  // Here the App Management error is the second one, from the rollback, and still decides domain
  // and code; the "x" and 3 of the first error give way to it.
  const auto unconfirmed = finderLayerRollbackUnconfirmedError(other, appManagement);
  EXPECT_EQ(unconfirmed.domain, "orvex.Quillet.IconHelper");
  EXPECT_EQ(unconfirmed.code, 7);
  EXPECT_FALSE(finderLayerRollbackConfirmed(unconfirmed));
  // The right key with the integer 1 is not taken as a confirmation, so a loosely similar value
  // cannot make a rollback look confirmed.
  EXPECT_FALSE(finderLayerRollbackConfirmed(platform::Error{"x", 1, {{"QuilletFinderLayerRollbackConfirmed", 1}}, ""}));
}

}  // namespace
}  // namespace quillet::systemicons::testing
