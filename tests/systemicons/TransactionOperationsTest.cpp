// The transaction operations, preflight, the conflicting-daemon operations and the batched install against a
// scripted daemon over the XPC stand-in.
#include "contract/HelperWireRecords.h"
#include "systemicons/helperclient/ApplicationFinderLayerMutationExecutor.h"
#include "systemicons/HelperClientFixture.h"
#include "systemicons/helperclient/PrivilegedHelperInstallGroupCommit.h"
#include "systemicons/helperclient/PrivilegedHelperOperations.h"

namespace quillet::systemicons::testing {
namespace {

using contract::QuilletHelperTransactionInventoryItem;
using contract::QuilletIconCacheTransactionState;
using Policy = PrivilegedHelperRegistrationPolicy;

// Cuts off the sentence that helper failures share, so a test can compare the specific part. A
// description without that prefix comes back whole, which makes a mismatch readable in full.
std::string detailOf(const platform::Error& error) {
  const std::string prefix = "Quillet Helper did not complete the request: ";
  return error.description.starts_with(prefix) ? error.description.substr(prefix.size()) : error.description;
}

// Encodes an inventory item as the daemon would send it. The second 64-character string is given
// only together with a Finder path, so the two are present or absent as a pair. The result of make
// is used at once, so the arguments must be ones it accepts.
xpc::Value item(const std::string& identifier, std::optional<std::string> finderPath = std::nullopt,
                std::optional<std::string> reason = std::nullopt) {
  return xpc::Value(QuilletHelperTransactionInventoryItem::make(identifier, QuilletIconCacheTransactionState::manifested,
                                                                std::string(64, 'c'), 1, finderPath,
                                                                finderPath ? std::optional<std::string>(std::string(64, 'c'))
                                                                           : std::nullopt,
                                                                reason)
                        ->encode());
}

// The description travels as a userInfo pair, since that is where the receiving side finds the
// text of a wire error.
xpc::Value errorValue(const std::string& domain, std::int64_t code, const std::string& description) {
  xpc::ErrorValue error{domain, code, {}};
  error.userInfo.emplace_back(xpc::Value("NSLocalizedDescription"), xpc::Value(description));
  return xpc::Value(error);
}

// Each test scripts the daemon's answer for a selector, calls the manager and waits on a probe for
// the completion. The daemon also records arguments and counts, which show what was really sent.
class TransactionOperationsTest : public HelperClientFixture {
 protected:
  // The daemon already runs when a test body starts. Handlers can still be set or replaced between
  // calls, and several tests do so to get a new answer from the same manager.
  void SetUp() override {
    HelperClientFixture::SetUp();
    daemon.start();
    manager = makeManager();
  }

  // A reply has two slots, result and error; an empty xpc::Value in the second means no error. The
  // list is captured by value because the handler runs after this function has returned.
  void answerInventory(xpc::Value list) {
    daemon.on(sel::inventoryIconCacheTransactions,
              [list](xpc::Array, xpc::ReplyHandle reply) { reply.send({list, xpc::Value()}); });
  }

  // Turns the asynchronous call into a plain return value: the probe blocks until the completion
  // has delivered both the items and the error.
  std::pair<std::optional<std::vector<QuilletHelperTransactionInventoryItem>>, std::optional<platform::Error>> inventory() {
    CompletionProbe<std::optional<std::vector<QuilletHelperTransactionInventoryItem>>, std::optional<platform::Error>> probe;
    manager->inventoryTransactions(Policy::requireEnabled, probe.callback());
    auto [items, error] = probe.wait();
    return {items, error};
  }

  std::shared_ptr<PrivilegedHelperManager> manager;
};

TEST_F(TransactionOperationsTest, InventoryBoundsOrderAndDistinctIdentifiers) {
  auto many = [](std::size_t count) {
    xpc::Array list;
    for (std::size_t i = 0; i < count; ++i) {
      char name[48];
      // The zero padding makes text order equal to number order. Without it "a10" would sort
      // before "a2", and the list would be refused as unsorted before its size could matter.
      std::snprintf(name, sizeof name, "com.example.a%05zu", i);
      list.push_back(item(name));
    }
    return xpc::Value(list);
  };
  // 1024 items is the largest list that is accepted; the first refused row has one more.
  answerInventory(many(1024));
  auto [items, error] = inventory();
  ASSERT_FALSE(error) << error->description;
  EXPECT_EQ(items->size(), 1024u);

  // An empty list is a valid answer and gives zero items, unlike a missing list, which is refused
  // below.
  answerInventory(xpc::Value(xpc::Array{}));
  std::tie(items, error) = inventory();
  ASSERT_FALSE(error);
  EXPECT_TRUE(items->empty());

  // A missing list is reported with the same text as an oversized one. Equal neighbours fail just
  // like a wrong order, so identifiers must be strictly ascending.
  const struct {
    const char* name;
    xpc::Value reply;
    const char* detail;
  } refused[] = {
      {"1025 items", many(1025), "The helper returned an oversized transaction inventory."},
      {"no list", xpc::Value(), "The helper returned an oversized transaction inventory."},
      {"unsorted", xpc::Value(xpc::Array{item("b.b"), item("a.a")}), "The helper returned malformed transaction metadata."},
      {"duplicate", xpc::Value(xpc::Array{item("a.a"), item("a.a")}), "The helper returned malformed transaction metadata."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    answerInventory(c.reply);
    std::tie(items, error) = inventory();
    ASSERT_TRUE(error);
    // The code is 4 in all these cases, so the detail text is what separates an oversized list
    // from malformed metadata.
    EXPECT_EQ(error->code, 4);
    EXPECT_EQ(detailOf(*error), c.detail);
  }
}

TEST_F(TransactionOperationsTest, InspectDeliversTheDecodedInspectionAndRefusesAMissingDictionary) {
  contract::QuilletIconCacheTransactionInspection inspection;
  inspection.state = QuilletIconCacheTransactionState::manifested;
  inspection.entryUUIDs = {"00000001-0000-4000-8000-000000000001"};
  inspection.targetGenerationIdentifier = std::string(64, 'c');
  inspection.storeUnitSlots = {{"00000001-0000-4000-8000-000000000001", 32, 32, 2}};
  // The reply is made with the contract's own encoder, so comparing the delivered value with the
  // original covers the whole way over the wire and back.
  const auto encoded = contract::encodeInspectionReply(inspection);
  daemon.on(sel::inspectIconCacheTransaction,
            [encoded](xpc::Array, xpc::ReplyHandle reply) { reply.send({encoded, xpc::Value()}); });
  CompletionProbe<std::optional<contract::QuilletIconCacheTransactionInspection>, std::optional<platform::Error>> good;
  manager->inspectTransaction("com.example.Editor", Policy::requireEnabled, good.callback());
  auto [value, error] = good.wait();
  ASSERT_FALSE(error) << error->description;
  EXPECT_EQ(*value, inspection);
  EXPECT_EQ(*daemon.argumentsOf(sel::inspectIconCacheTransaction).back()[0].as<std::string>(), "com.example.Editor");

  // Neither a result nor an error: this must become a failure, not a successful call with an empty
  // inspection.
  daemon.on(sel::inspectIconCacheTransaction,
            [](xpc::Array, xpc::ReplyHandle reply) { reply.send({xpc::Value(), xpc::Value()}); });
  CompletionProbe<std::optional<contract::QuilletIconCacheTransactionInspection>, std::optional<platform::Error>> missing;
  manager->inspectTransaction("com.example.Editor", Policy::requireEnabled, missing.callback());
  std::tie(value, error) = missing.wait();
  ASSERT_TRUE(error);
  EXPECT_EQ(detailOf(*error), "The helper returned malformed icon transaction metadata.");
}

TEST_F(TransactionOperationsTest, PreflightAndDisablingConflictingDaemons) {
  const std::string label = "com.example.IconDaemon";
  // Preflight and disabling use the same selector, so this one handler serves both; they differ in
  // the boolean they send as the first argument.
  auto reconcile = [this](xpc::Value reply) {
    daemon.on(sel::reconcileConflictingIconDaemons,
              [reply](xpc::Array, xpc::ReplyHandle handle) { handle.send({reply, xpc::Value()}); });
  };
  // An empty reply to a preflight means that there is no conflict.
  reconcile(xpc::Value());
  ErrorProbe clean;
  manager->preflight(Policy::requireEnabled, clean.callback());
  EXPECT_FALSE(std::get<0>(clean.wait()));
  // Preflight sends false, and the disabling call further down sends true. Swapping them would
  // make a mere check change the system.
  EXPECT_EQ(*daemon.argumentsOf(sel::reconcileConflictingIconDaemons).back()[0].as<bool>(), false);

  // An active label turns the reply into error 10 although the error slot is empty. The labels
  // travel in userInfo so that the caller can name them.
  reconcile(xpc::Value(xpc::Dictionary{{xpc::Value("active"), xpc::Value(xpc::Array{xpc::Value(label)})}}));
  ErrorProbe conflicting;
  manager->preflight(Policy::requireEnabled, conflicting.callback());
  auto error = std::get<0>(conflicting.wait());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 10);
  EXPECT_EQ(error->userInfo["conflictingIconDaemonLabels"], nlohmann::json::array({label}));

  using Disabled = CompletionProbe<std::optional<std::vector<std::string>>, std::optional<platform::Error>>;
  // Nothing is left active, so the call succeeds and delivers the labels that were disabled.
  reconcile(xpc::Value(xpc::Dictionary{{xpc::Value("disabled"), xpc::Value(xpc::Array{xpc::Value("A")})},
                                       {xpc::Value("active"), xpc::Value(xpc::Array{})}}));
  Disabled done;
  manager->disableConflictingIconDaemons(Policy::requireEnabled, done.callback());
  auto [labels, failure] = done.wait();
  ASSERT_FALSE(failure);
  EXPECT_EQ(*labels, std::vector<std::string>{"A"});
  EXPECT_EQ(*daemon.argumentsOf(sel::reconcileConflictingIconDaemons).back()[0].as<bool>(), true);
  {
    // One run in total: the successful disabling restarted the icon agent, and the two preflights
    // before it ran no tool.
    const auto toolRuns = host->toolRuns();
    ASSERT_EQ(toolRuns.size(), 1u);
    EXPECT_EQ(toolRuns[0], (std::vector<std::string>{"/usr/bin/killall", "iconservicesagent"}));
  }

  // A was disabled but B is still active, so the whole call fails, and the error names B alone.
  reconcile(xpc::Value(xpc::Dictionary{{xpc::Value("disabled"), xpc::Value(xpc::Array{xpc::Value("A")})},
                                       {xpc::Value("active"), xpc::Value(xpc::Array{xpc::Value("B")})}}));
  Disabled stillActive;
  manager->disableConflictingIconDaemons(Policy::requireEnabled, stillActive.callback());
  std::tie(labels, failure) = stillActive.wait();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, 10);
  EXPECT_EQ(failure->userInfo["conflictingIconDaemonLabels"], nlohmann::json::array({"B"}));
  // Called directly with true, which adds -KILL. Together with the run after the first disabling
  // this makes two.
  manager->killIconServicesAgent(true);
  const auto toolRuns = host->toolRuns();
  ASSERT_EQ(toolRuns.size(), 2u);  // killall did not run for the failed call
  EXPECT_EQ(toolRuns[1], (std::vector<std::string>{"/usr/bin/killall", "-KILL", "iconservicesagent"}));
}

// The error slot wins over the missing result, and its domain and code arrive as the daemon sent
// them, not wrapped in the manager's own error 4 or 10.
TEST_F(TransactionOperationsTest, ADaemonErrorOfTheReconcileReplyPassesThroughUnchanged) {
  daemon.on(sel::reconcileConflictingIconDaemons, [](xpc::Array, xpc::ReplyHandle reply) {
    reply.send({xpc::Value(), errorValue("orvex.Quillet.IconHelper", 42, "No.")});
  });
  ErrorProbe probe;
  manager->preflight(Policy::requireEnabled, probe.callback());
  auto error = std::get<0>(probe.wait());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "orvex.Quillet.IconHelper");
  EXPECT_EQ(error->code, 42);
}

TEST_F(TransactionOperationsTest, ARestoreOutsideTheSupportedFoldersListsTheInventoryFirst) {
  const auto outside = workspace.root() / "Downloads" / "Editor.app";
  std::filesystem::create_directories(outside);
  // The inventory knows only another application, so nothing ties this operation to a Finder icon.
  // The restore of the cache entries may go ahead: one inventory request, then one restore
  // request.
  answerInventory(xpc::Value(xpc::Array{item("com.example.Other")}));
  ErrorProbe entriesOnly;
  manager->restore("com.example.Editor", std::string(64, 'c'), outside, Policy::requireEnabled, entriesOnly.callback());
  EXPECT_FALSE(std::get<0>(entriesOnly.wait()));
  EXPECT_EQ(daemon.count(sel::inventoryIconCacheTransactions), 1u);
  EXPECT_EQ(daemon.count(sel::restoreIconCacheEntries), 1u);

  // Now the inventory has an item for this operation with a Finder path. The restore would have to
  // touch the Finder icon outside the supported folders, so it is refused with code 7.
  answerInventory(xpc::Value(xpc::Array{item("com.example.Editor", std::string("/Applications/Editor.app"))}));
  ErrorProbe refused;
  manager->restore("com.example.Editor", std::string(64, 'c'), outside, Policy::requireEnabled, refused.callback());
  auto error = std::get<0>(refused.wait());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 7);
  EXPECT_EQ(error->description,
            "Quillet Helper cannot update this application: The Finder icon target is outside a supported Applications "
            "folder.");
  // Still the one request from the first part: the refusal came before anything was sent to
  // restore.
  EXPECT_EQ(daemon.count(sel::restoreIconCacheEntries), 1u);

  // A mutation acts on the Finder icon itself, so the folder alone decides, and the daemon
  // receives no begin request.
  ErrorProbe mutation;
  manager->performApplicationFinderLayerMutation(QuilletApplicationFinderLayerMutationKind::mask, outside,
                                                 "com.example.Editor", std::string(64, 'c'), Policy::requireEnabled,
                                                 mutation.callback());
  error = std::get<0>(mutation.wait());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 7);
  EXPECT_EQ(daemon.count(sel::beginApplicationFinderLayerMutation), 0u);
}

TEST_F(TransactionOperationsTest, OperationsWithAnErrorReplySendTheirArgumentsInWireForm) {
  const std::map<std::string, platform::Bytes> entries = {{"00000001-0000-4000-8000-000000000001", platform::Bytes(40, 7)}};
  // All three calls go out before the first wait, so each needs its own probe and none may rely on
  // an earlier one being finished.
  ErrorProbe a;
  ErrorProbe b;
  ErrorProbe c;
  manager->restore("com.example.Editor", std::string(64, 'c'), entries, Policy::requireEnabled, a.callback());
  manager->retireDisjointLegacyTransaction("com.example.Editor", {"00000001-0000-4000-8000-000000000001"}, entries,
                                           Policy::requireEnabled, b.callback());
  manager->retireDisjointObsoleteManifestedTransactionAuthenticatingLiveStoredEntries(
      "com.example.Editor", {"00000001-0000-4000-8000-000000000001"}, std::string(64, 'c'), entries,
      Policy::requireEnabled, c.callback());
  EXPECT_FALSE(std::get<0>(a.wait()));
  EXPECT_FALSE(std::get<0>(b.wait()));
  EXPECT_FALSE(std::get<0>(c.wait()));
  // The position of the arguments is part of the wire form. The legacy request has the number 1 at
  // index 3; the obsolete one has the generation string at index 2 and the number 1 at index 4,
  // the last of five.
  const auto legacy = daemon.argumentsOf(sel::retireDisjointLegacyIconCacheTransaction).at(0);
  EXPECT_EQ(*legacy[3].as<std::int64_t>(), 1);
  const auto obsolete = daemon.argumentsOf(sel::retireDisjointObsoleteManifestedAuthenticating).at(0);
  ASSERT_EQ(obsolete.size(), 5u);
  EXPECT_EQ(*obsolete[2].as<std::string>(), std::string(64, 'c'));
  EXPECT_EQ(*obsolete[4].as<std::int64_t>(), 1);
}

// ---- Batched install ----

PrivilegedHelperInstallGroupCommit::Request installRequest(const std::string& identifier, std::size_t bytes,
                                                           Policy policy, ErrorProbe* probe) {
  // The bytes argument sets the size of the single entry and so steers the byte bound, while the
  // identifier steers the rule on distinct names. Without a probe the completion is an empty
  // function, so that calling it stays valid.
  PrivilegedHelperInstallGroupCommit::Request request;
  request.entries = {{"00000001-0000-4000-8000-000000000001", platform::Bytes(bytes, 1)}};
  request.bundleIdentifier = identifier;
  request.targetGenerationIdentifier = std::string(64, 'c');
  request.applicationPath = "/Applications/" + identifier + ".app";
  request.registrationPolicy = policy;
  request.completion = probe ? probe->callback() : [](std::optional<platform::Error>) {};
  return request;
}

TEST(InstallGroupCommit, BatchesArePrefixesBoundedByCountBytesAndDistinctIdentifiers) {
  PrivilegedHelperInstallGroupCommit commit;
  // True tells the caller to start the drain. The six requests that follow get false, because a
  // drain is already due and will pick them up.
  EXPECT_TRUE(commit.enqueue(installRequest("a", 10, Policy::requireEnabled, nullptr)));
  for (const char* id : {"b", "a", "c", "d", "e", "f"}) {
    EXPECT_FALSE(commit.enqueue(installRequest(id, 10, Policy::requireEnabled, nullptr)));
  }
  auto names = [](const std::vector<PrivilegedHelperInstallGroupCommit::Request>& batch) {
    std::vector<std::string> result;
    for (const auto& request : batch) result.push_back(request.bundleIdentifier);
    return result;
  };
  EXPECT_EQ(names(*commit.takeBatch()), (std::vector<std::string>{"a", "b"}));  // the second "a" waits, with all behind it
  // Four is the most a batch holds. The queue is now a, c, d, e, f, so f is left over although its
  // name is distinct.
  EXPECT_EQ(names(*commit.takeBatch()), (std::vector<std::string>{"a", "c", "d", "e"}));
  EXPECT_EQ(names(*commit.takeBatch()), (std::vector<std::string>{"f"}));
  // Finding the queue empty ends the drain, which is why the next enqueue returns true again.
  // Without this step later requests would wait for a drain that nobody starts.
  EXPECT_FALSE(commit.takeBatch());
  EXPECT_TRUE(commit.enqueue(installRequest("g", 10, Policy::requireEnabled, nullptr)));  // a new drain
}

TEST(InstallGroupCommit, TheFirstRequestIsTakenWhateverItsSizeAndTheByteBoundHoldsEverythingBehind) {
  const std::size_t mib = 1024 * 1024;
  PrivilegedHelperInstallGroupCommit commit;
  // One MiB above the bound of 120 MiB, yet taken alone: if the bound applied to the first request
  // as well, this one would never leave the queue and would block those behind it.
  commit.enqueue(installRequest("big", 121 * mib, Policy::requireEnabled, nullptr));
  commit.enqueue(installRequest("next", 100 * mib, Policy::requireEnabled, nullptr));
  commit.enqueue(installRequest("fits", 19 * mib, Policy::requireEnabled, nullptr));
  commit.enqueue(installRequest("small", 1, Policy::requireEnabled, nullptr));
  auto first = commit.takeBatch();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].bundleIdentifier, "big");
  auto second = commit.takeBatch();
  ASSERT_EQ(second->size(), 3u);  // 100 + 19 MiB + 1 byte <= 120 MiB
  // 60 MiB and 60 MiB plus one byte exceed the bound by a single byte. The request z would fit
  // beside x, but a batch may not skip y to reach it.
  commit.enqueue(installRequest("x", 60 * mib, Policy::requireEnabled, nullptr));
  commit.enqueue(installRequest("y", 60 * mib + 1, Policy::requireEnabled, nullptr));
  commit.enqueue(installRequest("z", 1, Policy::requireEnabled, nullptr));
  auto third = commit.takeBatch();
  ASSERT_EQ(third->size(), 1u);  // y would pass 125,829,120 bytes: y and the small z behind it wait
  // y and z together are 60 MiB plus two bytes, so they travel as one batch.
  EXPECT_EQ(commit.takeBatch()->size(), 2u);
}

TEST(InstallGroupCommit, BatchReplyDecodingTable) {
  // A failure of the call as a whole is handed to every request unchanged, so three requests give
  // three equal errors.
  const platform::Error pipeline{"p", 4, {}, "pipeline"};
  auto all = decodeInstallBatchReply(pipeline, std::nullopt, 3);
  ASSERT_EQ(all.size(), 3u);
  for (const auto& result : all) EXPECT_EQ(result, pipeline);
  // No reply at all, and one result for four requests. In the second case even the request whose
  // own slot reports success fails, because a reply of the wrong length cannot be matched to the
  // requests.
  for (const auto& reply : {std::optional<xpc::Array>(), std::optional<xpc::Array>(xpc::Array{xpc::Value(xpc::Null{})})}) {
    auto incomplete = decodeInstallBatchReply(std::nullopt, reply, 4);
    ASSERT_EQ(incomplete.size(), 4u);
    for (const auto& result : incomplete) {
      EXPECT_EQ(result->description, "Quillet Helper did not complete the request: The helper returned an incomplete batch reply.");
    }
  }
  // With the right length each slot stands for itself: null is success, an error value is passed
  // on, and a value of another type fails its own request without harming the others.
  auto mixed = decodeInstallBatchReply(
      std::nullopt, xpc::Array{xpc::Value(xpc::Null{}), errorValue("d", 5, "refused"), xpc::Value("text")}, 3);
  EXPECT_FALSE(mixed[0]);
  EXPECT_EQ(mixed[1]->code, 5);
  EXPECT_EQ(mixed[2]->description, "Quillet Helper did not complete the request: The helper returned an invalid batch reply.");
}

TEST_F(TransactionOperationsTest, FiveApplicationsQueuedTogetherTravelAsABatchOfFourThenASingleInstall) {
  // Guards batchSizes while the handler writes to it. The test reads it without the lock, after
  // all five probes have completed and the batch has therefore been answered.
  std::mutex batchMutex;
  std::vector<std::size_t> batchSizes;
  daemon.on(sel::installIconCacheEntriesBatch, [&](xpc::Array arguments, xpc::ReplyHandle reply) {
    const auto& items = *arguments[0].as<xpc::Array>();
    {
      std::lock_guard lock(batchMutex);
      batchSizes.push_back(items.size());
    }
    xpc::Array results;
    // The results are built in the order of the items, since the reply is matched to the requests
    // by position. One refusal must not change the outcome of its neighbours.
    for (const auto& entry : items) {
      EXPECT_EQ(entry.as<xpc::Dictionary>()->size(), 4u);
      const bool refuse = *entry.get("bundleIdentifier")->as<std::string>() == "app2";
      results.push_back(refuse ? errorValue("orvex.Quillet.IconCacheStore", 19, "missing") : xpc::Value(xpc::Null{}));
    }
    reply.send({xpc::Value(results), xpc::Value()});
  });
  std::vector<std::unique_ptr<ErrorProbe>> probes;
  // The requests go straight into the queue, so all five are waiting before the drain begins. A
  // drain started after the first could send it off alone.
  auto& commit = manager->installGroupCommit();
  bool startDrain = false;
  for (int i = 0; i < 5; ++i) {
    probes.push_back(std::make_unique<ErrorProbe>());
    // One request in the batch has another registration policy; the batch of four shows that a
    // mixed policy does not split it.
    const auto policy = i == 1 ? Policy::registerIfNeeded : Policy::requireEnabled;
    // Only the first enqueue returns true, so the answers are gathered. The |= form still
    // evaluates every call, which a short-circuiting || would not.
    startDrain |= commit.enqueue(installRequest("app" + std::to_string(i), 64, policy, probes.back().get()));
  }
  ASSERT_TRUE(startDrain);
  // Does the drain that enqueue asked for; until then nothing has been sent.
  manager->flushInstallGroupCommit();
  for (int i = 0; i < 5; ++i) {
    const auto result = std::get<0>(probes[i]->wait());
    // The refusal reaches only the probe of app2, with the code the daemon gave for that slot.
    if (i == 2) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->code, 19);
    } else {
      EXPECT_FALSE(result) << i << ": " << result->description;
    }
  }
  // Five requests split into four and one. The last goes out through the single install selector
  // and not as a batch of one, so the batch handler ran once.
  EXPECT_EQ(batchSizes, std::vector<std::size_t>{4});
  ASSERT_EQ(daemon.count(sel::installIconCacheEntries), 1u);
  const auto single = daemon.argumentsOf(sel::installIconCacheEntries).at(0);
  EXPECT_EQ(*single[1].as<std::string>(), "app4");
  EXPECT_EQ(*single[4].as<std::int64_t>(), 1);
  EXPECT_TRUE(logSink->contains("Helper request installBatch succeeded"));
  EXPECT_TRUE(logSink->contains("Helper request install succeeded"));
}

}  // namespace
}  // namespace quillet::systemicons::testing
