// Retirement of an obsolete daemon transaction against a scripted environment: the four proofs before any retire
// request (the pending image exactly as staged, fresh rendering disjoint from the transaction within the entry
// bound, no protected sharing, an unchanged generation before the request and after the reply), the bridge queue
// for rendering and the candidate test, the marker around rendering, and how the two continuations settle the
// pending override (the Finder abort settings, the legacy candidate fallback). Pending images are real files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "support/TempDir.h"
#include "systemicons/support/LiveStoreUnitReader.h"
#include "systemicons/apply/PendingResolution.h"
#include "systemicons/helperclient/SystemIconErrors.h"
#include "systemicons/apply/TransactionRetirement.h"

namespace quillet::systemicons {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = contract::QuilletIconCacheTransactionState;
using Entries = TransactionRetirementEnvironment::Entries;
using Outcome = TransactionRetirementOutcome;

// The four identifiers below reach the code as plain strings, and the tests compare them exactly,
// so a swapped argument shows up as a mismatch.
const std::string kBundle = "com.example.Editor";
const std::string kApplication = "/Applications/Editor.app";
// Three distinct 64-character generations, so an assertion can tell which one was used: kCurrent
// comes from the request and the live read, kPendingGeneration from the pending override, and
// kInspected from the inspected transaction.
const std::string kCurrent(64, 'c');
const std::string kPendingGeneration(64, 'p');
const std::string kInspected(64, 'i');
const std::string kOsVersion = "Version 15.1 (Build 24B83)";

// The number is zero-padded to twelve digits, so uuid(3) ends in 000000000003 and the text order
// of small non-negative numbers equals their numeric order. The sorted list expected after a
// retirement relies on that. The result has 36 characters and fits the buffer with its terminator.
std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "0A0B0C0D-1111-2222-3333-%012d", n);
  return text;
}

// Builds count consecutive entries of 40 bytes, each filled with its own index:
// renderedEntries(100, 2) gives uuid(100) filled with 0 and uuid(101) filled with 1. Tests keep
// transaction entries at small numbers so that they don't overlap these unless a case wants it.
Entries renderedEntries(int first, int count) {
  Entries entries;
  for (int i = 0; i < count; ++i) entries[uuid(first + i)] = platform::Bytes(40, static_cast<std::uint8_t>(i));
  return entries;
}

// Script and record of one run, shared by all the fakes below through a shared_ptr. A test sets
// the answers before it starts a run and reads the records after the completion has arrived. The
// mutex guards the call log and the recorded requests, because the fakes are entered from more
// than one queue.
struct World {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> retireExpected;
  std::string retireGeneration;
  Entries retireEntries;
  std::vector<PendingAbortSettlement> settlements;

  // The defaults describe a run in which every proof holds, so a test changes only the one answer
  // it is about.
  Entries rendered = renderedEntries(100, 2);
  std::optional<platform::Error> renderError;
  bool beginThrows = false;
  bool removeThrows = false;
  std::optional<std::string> storePath = std::string(kIconServicesStoreDirectory);
  bool liveReaderRefuses = false;
  // Equal to the rendered entries by default. A test that must tell live bytes from rendered bytes
  // has to change one of the two.
  Entries liveUnits = renderedEntries(100, 2);
  // An empty list means the proof succeeded and found nothing shared, while no value means the
  // proof itself could not be made. Both a non-empty list and a missing one must stop the
  // retirement.
  std::optional<std::vector<std::string>> shared = std::vector<std::string>{};
  std::vector<std::string> generations;  // answered in order; the last one stays
  std::optional<platform::Error> retireError;
  std::optional<platform::Error> settleError;
  std::optional<platform::Error> candidateError;
  bool renderedOnBridge = false;
  bool protectedOnService = false;

  // Takes the mutex itself, and std::mutex is not recursive, so a fake that already holds the lock
  // must push to calls directly instead of calling this.
  void note(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  // Matches the start of a logged call, so "retire" finds both retireLegacy and retireObsolete,
  // and "render" finds a rendering whatever its image size.
  bool called(const std::string& prefix) {
    std::lock_guard lock(mutex);
    for (const auto& call : calls) {
      // Searching backwards from position 0 can match only at the very start of the string, which
      // makes this a prefix test.
      if (call.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

// The marker writes noted, failing as the world says.
class WorldMarkers final : public PreparationMarkers {
 public:
  explicit WorldMarkers(std::shared_ptr<World> world) : w_(std::move(world)) {}
  void beginPreparation(const std::string& bundle, const std::string& version) override {
    // Noted before the throw, so a failed attempt is still in the log.
    w_->note("begin " + bundle + " " + version);
    if (w_->beginThrows) throw platform::ErrorException(SystemIconService::makeError("marker write failed"));
  }
  void removeMarker(const std::string& bundle) override {
    w_->note("remove " + bundle);
    if (w_->removeThrows) throw platform::ErrorException(SystemIconService::makeError("marker removal failed"));
  }

 private:
  const std::shared_ptr<World> w_;
};

// The world's rendering, noting the call and whether it ran on the bridge queue.
class WorldRenderer final : public StoreUnitRendering {
 public:
  WorldRenderer(std::shared_ptr<World> world, platform::DispatchQueue& bridge)
      : w_(std::move(world)), bridge_(bridge) {}
  SystemIconCacheEntries renderApplicationStoreUnits(const platform::Bytes& image, const std::string& application,
                                                     const std::string& bundle) override {
    // The image is logged by size alone. With the fixture's default file the entry begins with
    // "render 1000".
    w_->note("render " + std::to_string(image.size()) + " " + application + " " + bundle);
    // Recorded before a scripted error is thrown, so the queue is known for failing renderings
    // too.
    w_->renderedOnBridge = bridge_.isCurrent();
    if (w_->renderError) throw platform::ErrorException(*w_->renderError);
    return w_->rendered;
  }

 private:
  const std::shared_ptr<World> w_;
  platform::DispatchQueue& bridge_;
};

// The world's store directory, live units (refused unless read at the real directory) and protected-type proof
// (noting whether it ran on the service queue).
class WorldStore final : public IconStoreChecks {
 public:
  WorldStore(std::shared_ptr<World> world, platform::DispatchQueue& service)
      : w_(std::move(world)), service_(service) {}
  std::optional<std::string> storeDirectoryPath() override { return w_->storePath; }
  Entries readLiveUnits(const Entries& expected, const std::optional<std::string>& path) override {
    // The number logged is the size of the set handed in for comparison, and a missing path is
    // logged as a dash.
    w_->note("readLive " + std::to_string(expected.size()) + " " + path.value_or("-"));
    // An empty optional compares unequal to the directory string, so a missing path is refused in
    // the same way as a wrong one.
    if (w_->liveReaderRefuses || path != std::string(kIconServicesStoreDirectory)) {
      throw SystemIconLiveStoreUnitReader::Failure(SystemIconLiveStoreUnitReader::ReaderError::invalidStore);
    }
    return w_->liveUnits;
  }
  std::optional<std::vector<std::string>> protectedSharedUUIDs(const std::vector<std::string>& uuids,
                                                               platform::Error* error) override {
    w_->note("protected " + std::to_string(uuids.size()));
    w_->protectedOnService = service_.isCurrent();
    // The error is written only when there is no answer, so the caller must pass a valid pointer
    // for that case.
    if (!w_->shared) *error = SystemIconService::makeError("ownership proof timed out");
    return w_->shared;
  }

 private:
  const std::shared_ptr<World> w_;
  platform::DispatchQueue& service_;
};

// The world's generations in order (the last one stays; kCurrent without any), every read noted.
class WorldGenerations final : public TargetGenerations {
 public:
  explicit WorldGenerations(std::shared_ptr<World> world) : w_(std::move(world)) {}
  std::string generationIdentifier(const std::string& application, const std::string& bundle) override {
    EXPECT_EQ(application, kApplication);
    EXPECT_EQ(bundle, kBundle);
    // The lock covers both the log entry and the change to the list, which is why the call is
    // pushed directly: note() would lock the same mutex again.
    std::lock_guard lock(w_->mutex);
    w_->calls.push_back("generation");
    if (w_->generations.empty()) return kCurrent;
    std::string answer = w_->generations.front();
    // With {c, d} the first read answers c and every later one d, which models an application that
    // changes between two reads. A single element is never removed and so answers all reads.
    if (w_->generations.size() > 1) w_->generations.erase(w_->generations.begin());
    return answer;
  }

 private:
  const std::shared_ptr<World> w_;
};

// Retire requests recorded and answered with the world's retireError from another thread.
class WorldHelper final : public HelperRetirementRequests {
 public:
  explicit WorldHelper(std::shared_ptr<World> world) : w_(std::move(world)) {}
  void retireLegacy(const std::string& bundle, const std::vector<std::string>& expected, const Entries& current,
                    TransactionRetirementEnvironment::HelperCompletion completion) override {
    {
      // The inner block releases the mutex before the reply thread starts, so a completion that
      // leads to further logged calls does not meet a held lock.
      std::lock_guard lock(w_->mutex);
      w_->calls.push_back("retireLegacy " + bundle);
      w_->retireExpected = expected;
      // The legacy request carries live store units here, whereas the obsolete request below
      // stores rendered entries in the same field.
      w_->retireEntries = current;
    }
    // Replying from a foreign thread forces the code under test to return to the service queue by
    // itself, which the tests check through onServiceQueue. The thread is detached, so it holds
    // its own reference to the world and stays valid after a test replaces it.
    std::thread([w = w_, completion] { completion(w->retireError); }).detach();
  }
  void retireObsolete(const std::string& bundle, const std::vector<std::string>& expected,
                      const std::string& generation, const Entries& rendered,
                      TransactionRetirementEnvironment::HelperCompletion completion) override {
    {
      std::lock_guard lock(w_->mutex);
      w_->calls.push_back("retireObsolete " + bundle);
      w_->retireExpected = expected;
      // Only the obsolete request names a generation, so after a legacy run this field is still
      // empty.
      w_->retireGeneration = generation;
      w_->retireEntries = rendered;
    }
    std::thread([w = w_, completion] { completion(w->retireError); }).detach();
  }

 private:
  const std::shared_ptr<World> w_;
};

// Settlements and candidate restores recorded and answered on the service queue.
class WorldSettlement final : public PendingSettlement {
 public:
  WorldSettlement(std::shared_ptr<World> world, platform::DispatchQueue& service)
      : w_(std::move(world)), service_(service) {}
  void settleWithFinderAbort(const SystemIconOverridePending& p, const std::string& bundle,
                             const PendingAbortSettlement& settlement,
                             PendingSettlementCompletion completion) override {
    // The token must be the one built by pending(), which shows that the override was passed
    // through to the settlement unchanged.
    EXPECT_EQ(p.token.rawValue, "6f1e2d3c-0000-4000-8000-000000000001");
    {
      std::lock_guard lock(w_->mutex);
      w_->calls.push_back("settle " + bundle);
      w_->settlements.push_back(settlement);
    }
    // The error is read when the queued block runs, not when the settlement is recorded, and the
    // captured pointer keeps the answer tied to the world of this run.
    service_.async([w = w_, completion] { completion(w->settleError); });
  }
  void legacyCandidateRestore(const std::string& imageURL,
                              const contract::QuilletIconCacheTransactionInspection& inspection,
                              const std::string& application, const std::string& bundle, const std::string& generation,
                              const std::string& version, PendingSettlementCompletion completion) override {
    EXPECT_EQ(inspection.state, State::legacy);
    // All arguments go into one log line, so a test can check the image path, application, bundle,
    // generation and version with a single prefix.
    w_->note("candidate " + imageURL + " " + application + " " + bundle + " " + generation + " " + version);
    service_.async([w = w_, completion] { completion(w->candidateError); });
  }

 private:
  const std::shared_ptr<World> w_;
  platform::DispatchQueue& service_;
};

// Holds a real pending image in a temporary directory, the current world and the two queues.
// Requests are derived from the image last written, and each run gets a new environment bound to
// the world current at that moment, so a test starts over simply by assigning a new World.
class TransactionRetirementTest : public ::testing::Test {
 protected:
  // pendingImage is built from temp, so temp must stay declared before it. Writing the file in the
  // body is fine because by then all members, including imageBytes, are constructed.
  TransactionRetirementTest() : pendingImage(temp.path() / "pending.png") {
    writeImage(platform::Bytes(1000, 0x5a));
  }

  // Replaces the file and remembers its bytes together, so that the digest and byte count made by
  // pending() describe what is on disk. Call it before request(), since an earlier request keeps
  // the old digest.
  void writeImage(const platform::Bytes& bytes) {
    std::ofstream out(pendingImage, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    imageBytes = bytes;
  }

  // Describes the file as staged, computing digest and count from imageBytes at each call. Tests
  // for mismatches alter the returned copy or the path on disk.
  SystemIconOverridePending pending() const {
    SystemIconOverridePending p;
    p.token = SystemIconOverrideStagingToken{"6f1e2d3c-0000-4000-8000-000000000001"};
    p.applicationURL = kApplication;
    p.imageURL = pendingImage.string();
    p.assetSHA256 = platform::sha256Hex(imageBytes);
    p.assetByteCount = static_cast<std::int64_t>(imageBytes.size());
    p.targetGenerationIdentifier = kPendingGeneration;
    return p;
  }

  TransactionRetirementRequest request(State state, std::vector<std::string> expected) const {
    TransactionRetirementRequest r;
    r.pendingOverride = pending();
    r.bundleIdentifier = kBundle;
    r.operatingSystemVersion = kOsVersion;
    r.inspection.state = state;
    r.inspection.entryUUIDs = std::move(expected);
    // Only an obsolete manifested transaction is given its own generation. It differs from
    // kCurrent on purpose, so the test can see which of the two reaches the helper.
    if (state == State::obsoleteManifested) r.inspection.targetGenerationIdentifier = kInspected;
    r.currentTargetGenerationIdentifier = kCurrent;
    return r;
  }

  // The queues are handed over as raw pointers into the fixture, so the environment must not be
  // used after the fixture is gone. Only image reading is the live implementation; everything else
  // answers from the world.
  std::shared_ptr<const TransactionRetirementEnvironment> environment() {
    auto env = std::make_shared<TransactionRetirementEnvironment>();
    env->images = liveRetirementImageReading();  // real files
    env->markers = std::make_shared<WorldMarkers>(world);
    env->renderer = std::make_shared<WorldRenderer>(world, bridgeQueue);
    env->store = std::make_shared<WorldStore>(world, serviceQueue);
    env->generations = std::make_shared<WorldGenerations>(world);
    env->helper = std::make_shared<WorldHelper>(world);
    env->settlement = std::make_shared<WorldSettlement>(world, serviceQueue);
    env->applicationDisplayName = "Quillet";
    env->serviceQueue = &serviceQueue;
    env->bridgeQueue = &bridgeQueue;
    return env;
  }

  struct Result {
    std::optional<Outcome> outcome;
    std::optional<platform::Error> error;
    bool onServiceQueue = false;
  };

  // Starts the retirement on the service queue and blocks the calling thread for the reply. It
  // must therefore not be called from the service queue, which would wait for itself. The
  // completion must arrive exactly once, because a second set_value on the promise throws.
  Result retire(const TransactionRetirementRequest& r) {
    // Shared ownership makes the completion copyable and keeps the promise alive even if the wait
    // below gives up first.
    auto promise = std::make_shared<std::promise<Result>>();
    auto* service = &serviceQueue;
    auto env = environment();
    serviceQueue.async([env, r, promise, service] {
      SystemIconService::retireObsoleteTransaction(
          env, r, [promise, service](std::optional<Outcome> outcome, std::optional<platform::Error> error) {
            promise->set_value(Result{outcome, std::move(error), service->isCurrent()});
          });
    });
    auto future = promise->get_future();
    // A completion that never comes turns into a test failure after a minute instead of hanging
    // the whole run.
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("retirement never completed");
    return future.get();
  }

  // Runs one of the finish functions in the same way as retire(): start gets the environment and a
  // completion, is called on the service queue, and the caller blocks until the error or its
  // absence arrives. Because of that wait, start may capture locals of the test by reference.
  template <typename Start>
  std::optional<platform::Error> settle(Start start) {
    auto promise = std::make_shared<std::promise<std::optional<platform::Error>>>();
    auto env = environment();
    serviceQueue.async([env, start, promise] {
      start(env, [promise](std::optional<platform::Error> error) { promise->set_value(std::move(error)); });
    });
    auto future = promise->get_future();
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("settlement never completed");
    return future.get();
  }

  bool anyRetireRequest() { return world->called("retire"); }

  testsupport::ScopedTempDir temp{"retirement"};
  fs::path pendingImage;
  platform::Bytes imageBytes;
  std::shared_ptr<World> world = std::make_shared<World>();
  platform::DispatchQueue serviceQueue{"test.system-icons"};
  platform::DispatchQueue bridgeQueue{"test.bridge"};
};

TEST_F(TransactionRetirementTest, ObsoleteManifestedTransactionIsRetiredWithRenderedEntriesAfterEveryProof) {
  // The entries are passed out of order to show that the helper gets them sorted: 3, 1, 2 becomes
  // 1, 2, 3.
  const Result result = retire(request(State::obsoleteManifested, {uuid(3), uuid(1), uuid(2)}));
  ASSERT_FALSE(result.error) << result.error->description;
  EXPECT_EQ(result.outcome, Outcome::retired);
  EXPECT_TRUE(result.onServiceQueue);
  // Rendering (and the candidate test) ran on the bridge queue, the protected-type proof on the service queue.
  EXPECT_TRUE(world->renderedOnBridge);
  EXPECT_TRUE(world->protectedOnService);
  EXPECT_EQ(world->retireExpected, (std::vector<std::string>{uuid(1), uuid(2), uuid(3)}));
  // The generation sent is that of the inspected transaction, not the current one or that of the
  // pending override.
  EXPECT_EQ(world->retireGeneration, kInspected);
  EXPECT_EQ(world->retireEntries, world->rendered);
  // The whole log is compared, so both order and absence count. The marker is gone before the
  // sharing proof, that proof covers the three entries of the transaction rather than the two
  // rendered ones, and the generation is read once on each side of the request.
  EXPECT_EQ(world->calls, (std::vector<std::string>{"begin " + kBundle + " " + kOsVersion,
                                                    "render 1000 " + kApplication + " " + kBundle, "remove " + kBundle,
                                                    "protected 3", "generation", "retireObsolete " + kBundle,
                                                    "generation"}));
}

TEST_F(TransactionRetirementTest, LegacyTransactionSendsTheLiveStoreUnitsItRead) {
  world->liveUnits = renderedEntries(100, 2);
  // Rendered and live sets keep the same two identifiers, but one live entry now has 50 bytes
  // instead of 40, so the comparison below fails if the rendered bytes are sent.
  world->liveUnits.begin()->second = platform::Bytes(50, 0x11);  // the live bytes, not the rendered ones
  const Result result = retire(request(State::legacy, {uuid(7)}));
  ASSERT_FALSE(result.error) << result.error->description;
  EXPECT_EQ(result.outcome, Outcome::retired);
  // The reader is asked about the two rendered entries, not about the single entry of the
  // transaction.
  EXPECT_TRUE(world->called("readLive 2 " + std::string(kIconServicesStoreDirectory)));
  EXPECT_TRUE(world->called("retireLegacy " + kBundle));
  EXPECT_EQ(world->retireEntries, world->liveUnits);
  EXPECT_EQ(world->retireExpected, std::vector<std::string>{uuid(7)});
}

// Every case where a proof does not hold: not retired, no error, and no retire request.
TEST_F(TransactionRetirementTest, UnprovenRetirementsSendNoRetireRequest) {
  struct Case {
    const char* name;
    State state;
    std::vector<std::string> expected;
    std::function<void(World&)> script;
  };
  // Each row breaks one condition and leaves the rest at their passing defaults. In the first, the
  // rendered set is 100 and 101 and the transaction lists 101 and 5, so one common entry is enough
  // to refuse. The last two rows use states that are not retired even though every proof would
  // hold.
  const std::vector<Case> cases = {
      {"rendered set overlaps the transaction", State::obsoleteManifested, {uuid(101), uuid(5)}, {}},
      {"65 rendered entries", State::obsoleteManifested, {uuid(1)},
       [](World& w) { w.rendered = renderedEntries(100, 65); }},
      {"no rendered entry", State::obsoleteManifested, {uuid(1)}, [](World& w) { w.rendered.clear(); }},
      {"empty expected list", State::obsoleteManifested, {}, {}},
      {"one protected type shares an entry", State::obsoleteManifested, {uuid(1), uuid(2)},
       [](World& w) { w.shared = std::vector<std::string>{uuid(2)}; }},
      {"protected sharing not provable", State::legacy, {uuid(1)}, [](World& w) { w.shared.reset(); }},
      {"legacy store path is not the IconServices store", State::legacy, {uuid(1)},
       [](World& w) { w.storePath = "/tmp/elsewhere"; }},
      {"legacy store path absent", State::legacy, {uuid(1)}, [](World& w) { w.storePath.reset(); }},
      {"legacy live entry fails its checks", State::legacy, {uuid(1)}, [](World& w) { w.liveReaderRefuses = true; }},
      {"restored transaction", State::restored, {uuid(1)}, {}},
      {"manifested transaction of the current generation", State::manifested, {uuid(1)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per case keeps log entries and scripted answers of one row from affecting the
    // next.
    world = std::make_shared<World>();
    // An empty function means that the row needs no change to the world, and calling it would
    // throw.
    if (c.script) c.script(*world);
    const Result result = retire(request(c.state, c.expected));
    EXPECT_FALSE(result.error) << (result.error ? result.error->description : "");
    // An unproven retirement is a normal outcome and not an error, even where the proof itself
    // reported one, so that the caller can choose how to go on.
    EXPECT_EQ(result.outcome, Outcome::notRetired);
    EXPECT_TRUE(result.onServiceQueue);
    EXPECT_FALSE(anyRetireRequest());
    // The marker was written and removed around the rendering in every case.
    EXPECT_TRUE(world->called("remove " + kBundle));
  }
}

TEST_F(TransactionRetirementTest, PendingImageMustBeExactlyTheStagedOne) {
  struct Case {
    const char* name;
    std::function<void(TransactionRetirementRequest&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as staged", {}, true},
      {"verified bytes equal the file", [this](TransactionRetirementRequest& r) { r.verifiedPendingData = imageBytes; },
       true},
      {"verified bytes differ by one byte",
       [this](TransactionRetirementRequest& r) {
         r.verifiedPendingData = imageBytes;
         // Flips the lowest bit of the last byte, 0x5a to 0x5b. The length stays 1000, so only a
         // comparison of the content can notice it.
         r.verifiedPendingData->back() ^= 1;
       },
       false},
      {"digest of other bytes",
       [](TransactionRetirementRequest& r) { r.pendingOverride.assetSHA256 = platform::sha256Hex(std::string("x")); },
       false},
      {"byte count differs", [](TransactionRetirementRequest& r) { r.pendingOverride.assetByteCount -= 1; }, false},
      {"requested image over 16 MiB",
       [](TransactionRetirementRequest& r) { r.verifiedRequestedData = platform::Bytes(kMaximumRetirementImageBytes + 1); },
       false},
  };
  // Each request is built intact and then altered, while the file on disk stays the same. The size
  // row changes only the requested image, yet it is refused with the message about the pending
  // icon.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = std::make_shared<World>();
    TransactionRetirementRequest r = request(State::obsoleteManifested, {uuid(1)});
    if (c.change) c.change(r);
    const Result result = retire(r);
    if (c.accepted) {
      EXPECT_EQ(result.outcome, Outcome::retired);
    } else {
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->description, kPendingIconUnavailableForRetirementMessage);
      EXPECT_EQ(result.error->domain, "orvex.Quillet.SystemIcons");
      // An empty log also rules out generation reads and the sharing proof, so the image check has
      // to stay the first step.
      EXPECT_TRUE(world->calls.empty()) << "no marker, rendering or request before the image is proven";
    }
  }
}

TEST_F(TransactionRetirementTest, SixteenMebibytesAreAcceptedAndOneByteMoreIsNot) {
  // Exactly at the limit: 16 * 1024 * 1024 = 16777216 bytes, the number expected in the render
  // call below.
  platform::Bytes big(kMaximumRetirementImageBytes, 0x42);
  writeImage(big);
  Result result = retire(request(State::obsoleteManifested, {uuid(1)}));
  EXPECT_EQ(result.outcome, Outcome::retired);
  EXPECT_TRUE(world->called("render 16777216 "));

  big.push_back(0x42);
  // The file is rewritten through the helper, so digest and count match the larger image and its
  // size is the only reason left for the refusal.
  writeImage(big);
  // Without a new world, the rendering logged by the first half would make the last check fail.
  world = std::make_shared<World>();
  result = retire(request(State::obsoleteManifested, {uuid(1)}));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->description, kPendingIconUnavailableForRetirementMessage);
  EXPECT_FALSE(world->called("render"));
}

TEST_F(TransactionRetirementTest, PendingImageThatIsALinkOrMissingIsARefusedRead) {
  const fs::path real = temp.path() / "real.png";
  fs::rename(pendingImage, real);
  // The link leads to the very bytes that were staged, so digest and count would match if it were
  // followed. The refusal comes from the link itself.
  fs::create_symlink(real, pendingImage);
  Result result = retire(request(State::obsoleteManifested, {uuid(1)}));
  ASSERT_TRUE(result.error);
  // The code is the errno of the failed read: ELOOP for the link here, ENOENT for the missing path
  // below.
  EXPECT_EQ(result.error->code, ELOOP);
  // Removes the link and not its target, so the path is now missing although the real file still
  // exists.
  fs::remove(pendingImage);
  result = retire(request(State::obsoleteManifested, {uuid(1)}));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, ENOENT);
  // Both runs used the same world, so these two checks cover the link as well as the missing file.
  EXPECT_FALSE(world->called("begin"));
  EXPECT_FALSE(anyRetireRequest());
}

TEST_F(TransactionRetirementTest, MarkerSurroundsRenderingAndItsRemovalErrorWins) {
  // If the marker can't be written, rendering must not start, since nothing would record that a
  // preparation was under way.
  world->beginThrows = true;
  Result result = retire(request(State::obsoleteManifested, {uuid(1)}));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->description, "marker write failed");
  EXPECT_FALSE(world->called("render"));

  world = std::make_shared<World>();
  world->renderError = SystemIconService::makeError("No IconServices cache entries were generated.");
  result = retire(request(State::obsoleteManifested, {uuid(1)}));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->description, "No IconServices cache entries were generated.");
  // The marker is removed on the failure path too, and the rendering error still reaches the
  // caller when that removal succeeds.
  EXPECT_TRUE(world->called("remove " + kBundle));

  world = std::make_shared<World>();
  world->renderError = SystemIconService::makeError("No IconServices cache entries were generated.");
  // With both steps failing, only the removal error is reported and the rendering error is
  // dropped.
  world->removeThrows = true;
  result = retire(request(State::obsoleteManifested, {uuid(1)}));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->description, "marker removal failed");
  EXPECT_FALSE(anyRetireRequest());
}

TEST_F(TransactionRetirementTest, ApplicationChangedBeforeTheRequestOrAfterTheReply) {
  const std::string changed =
      "The target application changed while its icon cache entries were being prepared. Quillet preserved the "
      "request for a safe retry.";
  // The first read already differs from the generation in the request, so the run stops before
  // anything is sent.
  world->generations = {std::string(64, 'd')};
  Result result = retire(request(State::obsoleteManifested, {uuid(1)}));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->description, changed);
  EXPECT_FALSE(anyRetireRequest());

  // The daemon already retired the transaction, yet the changed application is reported.
  world = std::make_shared<World>();
  // The first read matches and lets the request go out; the second, after the reply, differs.
  // Success at the helper does not hide the change.
  world->generations = {kCurrent, std::string(64, 'd')};
  result = retire(request(State::legacy, {uuid(1)}));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->description, changed);
  EXPECT_TRUE(world->called("retireLegacy"));
}

TEST_F(TransactionRetirementTest, ObsoleteTransactionWithoutGenerationAndHelperFailures) {
  TransactionRetirementRequest r = request(State::obsoleteManifested, {uuid(1)});
  // The obsolete request needs the generation of the transaction, so without one there is nothing
  // valid to send and the run ends with a fixed message.
  r.inspection.targetGenerationIdentifier.reset();
  Result result = retire(r);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->description, kObsoleteWithoutGenerationMessage);
  EXPECT_FALSE(anyRetireRequest());

  world = std::make_shared<World>();
  world->retireError = platform::Error{"orvex.Quillet.PrivilegedHelper", 41, {}, "retire refused"};
  result = retire(request(State::obsoleteManifested, {uuid(1)}));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->description, "retire refused");
  // The helper's error is passed on and comes without an outcome, so a caller never sees a failure
  // marked as retired or not retired.
  EXPECT_EQ(result.outcome, std::nullopt);
}

TEST_F(TransactionRetirementTest, ObsoleteContinuationSettlesWithTheAbortGenerationOfThePendingOverride) {
  // Not retired: the fixed message and no settlement.
  auto error = settle([this](auto env, PendingSettlementCompletion done) {
    SystemIconService::finishObsoleteRetirement(env, Outcome::notRetired, std::nullopt, pending(), kBundle, kCurrent,
                                                true, done);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, kObsoleteTransactionNotRetiredMessage);
  EXPECT_FALSE(world->called("settle"));

  // An error passes unchanged.
  error = settle([](auto env, PendingSettlementCompletion done) {
    // A default-constructed override is enough, because an incoming error ends the continuation
    // before the override is used to settle anything.
    SystemIconService::finishObsoleteRetirement(env, std::nullopt, SystemIconService::makeError("helper"),
                                                SystemIconOverridePending{}, kBundle, kCurrent, false, done);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "helper");
  EXPECT_FALSE(world->called("settle"));

  // Retired with a pending generation: abort there, retry allowed as the caller says, nothing recorded.
  error = settle([this](auto env, PendingSettlementCompletion done) {
    SystemIconService::finishObsoleteRetirement(env, Outcome::retired, std::nullopt, pending(), kBundle, kCurrent,
                                                true, done);
  });
  EXPECT_FALSE(error);
  // Retired, pending without a generation: abort at the current one and record it on confirmation.
  error = settle([this](auto env, PendingSettlementCompletion done) {
    SystemIconOverridePending p = pending();
    // Without its own generation the override falls back to the current one, which then also has
    // to be recorded. That explains kCurrent appearing twice in the second settlement below.
    p.targetGenerationIdentifier.reset();
    SystemIconService::finishObsoleteRetirement(env, Outcome::retired, std::nullopt, p, kBundle, kCurrent, false,
                                                done);
  });
  EXPECT_FALSE(error);
  // Exactly two, since the refused and failed calls above used the same world and must not have
  // added any.
  ASSERT_EQ(world->settlements.size(), 2u);
  // The fields are, in order, the generation to abort at, whether a retry is allowed, and the
  // generation to record on confirmation, if any.
  EXPECT_EQ(world->settlements[0], (PendingAbortSettlement{kPendingGeneration, true, std::nullopt}));
  EXPECT_EQ(world->settlements[1], (PendingAbortSettlement{kCurrent, false, kCurrent}));

  // The retirement itself has succeeded at this point, but a failed settlement must still reach
  // the caller with its own code.
  world->settleError = platform::Error{"orvex.Quillet.SystemIconPendingRecovery", 2, {}, "not recorded"};
  error = settle([this](auto env, PendingSettlementCompletion done) {
    SystemIconService::finishObsoleteRetirement(env, Outcome::retired, std::nullopt, pending(), kBundle, kCurrent,
                                                false, done);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 2);
}

TEST_F(TransactionRetirementTest, LegacyContinuationFallsBackToTheCandidateRestoreOfThePendingImage) {
  contract::QuilletIconCacheTransactionInspection inspection;
  inspection.state = State::legacy;
  inspection.entryUUIDs = {uuid(1)};
  // Runs the legacy continuation for a given outcome with an override that has no generation. It
  // uses whichever world is current when called, so assigning a new one between calls separates
  // their records.
  auto run = [&](std::optional<Outcome> outcome) {
    return settle([&, outcome](auto env, PendingSettlementCompletion done) {
      SystemIconOverridePending p = pending();
      p.targetGenerationIdentifier.reset();
      SystemIconService::finishLegacyRetirement(env, outcome, std::nullopt, p, kBundle, kCurrent, inspection,
                                                kOsVersion, done);
    });
  };
  // No value means no error. A retired transaction goes straight to the settlement, and the
  // candidate test is skipped.
  EXPECT_FALSE(run(Outcome::retired));
  EXPECT_FALSE(world->called("candidate"));
  ASSERT_EQ(world->settlements.size(), 1u);
  EXPECT_EQ(world->settlements[0], (PendingAbortSettlement{kCurrent, false, kCurrent}));

  world = std::make_shared<World>();
  EXPECT_FALSE(run(Outcome::notRetired));
  // The candidate is the pending image itself, tried with the current generation because the
  // override has none.
  EXPECT_TRUE(world->called("candidate " + pendingImage.string() + " " + kApplication + " " + kBundle + " " +
                            kCurrent + " " + kOsVersion));
  ASSERT_EQ(world->settlements.size(), 1u);
  // After a successful candidate restore the settlement is the same as after a retirement: abort
  // at the current generation, no retry, and record that generation.
  EXPECT_EQ(world->settlements[0], (PendingAbortSettlement{kCurrent, false, kCurrent}));

  world = std::make_shared<World>();
  world->candidateError = SystemIconService::makeError("None of the previously downloaded icons matched the live "
                                                       "legacy cache bytes.");
  auto error = run(Outcome::notRetired);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "None of the previously downloaded icons matched the live legacy cache bytes.");
  // A failed candidate restore leaves the pending override unsettled, since nothing has confirmed
  // the state of the cache.
  EXPECT_TRUE(world->settlements.empty());
}

}  // namespace
}  // namespace quillet::systemicons
