/*
 * Turns helper requests into replies. A request is decoded and checked on the calling thread, then
 * its work is put on one operation queue, where the stores are used and the reply is sent; the
 * health check skips the queue. A request is kept in an open list until it is answered, so that a
 * process exit can answer what is still waiting. Replies go through a one-shot guard, so competing
 * paths cannot answer twice. A restart request sets a flag that later queued work tests, and ends
 * the process after a delay.
 */
#include "helper/daemon/HelperService.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "contract/HelperFingerprint.h"
#include "contract/HelperProtocol.h"
#include "contract/HelperWireRecords.h"
#include "helper/daemon/HelperErrors.h"
#include "helper/daemon/TransactionInventoryMerge.h"
#include "helper/iconcache/IconCacheStore.h"
#include "platform/Crypto.h"
#include "platform/Logger.h"

namespace quillet::helper::daemon {

namespace xpc = platform::xpc;
namespace sel = contract::selectors;

namespace {

// The limit is inclusive: 64 pairs pass and 65 are refused, counted before equal keys are merged.
constexpr std::size_t kMaximumEntries = 64;
constexpr std::size_t kMaximumBatchItems = 4;
constexpr std::size_t kMaximumBundleIdentifierBytes = 255;

const platform::Logger& helperServiceLog() {
  static const platform::Logger logger(kHelperErrorDomain, "service");
  return logger;
}

// The description of the exception being handled, for the log.
std::string currentExceptionText() {
  try {
    // Rethrows the exception being handled to find its type, so this must be called from inside a
    // catch block; with no exception active, a bare throw ends the process. std::bad_alloc is
    // tested before std::exception because it derives from it.
    throw;
  } catch (const std::bad_alloc&) {
    return "memory exhausted (std::bad_alloc)";
  } catch (const platform::ErrorException& e) {
    return e.error().domain + " " + std::to_string(e.error().code) + ": " + e.error().description;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// Ends a digest memo scope also when the work inside it throws.
class DigestMemoScope final {
 public:
  explicit DigestMemoScope(DaemonStores& stores) : stores_(stores) { stores_.beginDigestMemoScope(); }
  ~DigestMemoScope() { stores_.endDigestMemoScope(); }
  DigestMemoScope(const DigestMemoScope&) = delete;
  DigestMemoScope& operator=(const DigestMemoScope&) = delete;

 private:
  DaemonStores& stores_;
};

const platform::Logger& helperTimingLog() {
  static const platform::Logger logger(kHelperErrorDomain, "timing");
  return logger;
}

// Decides whether the install timing line is built: yes when debug output was requested for the
// stderr sink, or when some other kind of sink is installed. With no sink and no such request the
// answer is no.
bool timingDebugEnabled() {
  const auto sink = platform::Logger::sink();
  return platform::StderrLogSink::debugLoggingRequested() ||
         (sink && dynamic_cast<const platform::StderrLogSink*>(sink.get()) == nullptr);
}

xpc::Value errorValue(const platform::Error& error) { return xpc::Value(xpc::fromPlatformError(error)); }

// Text of a text slot; an absent object reads as empty text.
std::string text(const xpc::Array& arguments, std::size_t index) {
  if (index >= arguments.size()) return {};
  const auto* value = arguments[index].as<std::string>();
  return value ? *value : std::string();
}

// A missing or non-integer argument reads as 0. The policy checks demand exactly 1, so such an
// argument is refused there rather than taken as a default.
std::int64_t integer(const xpc::Array& arguments, std::size_t index) {
  if (index >= arguments.size()) return 0;
  const auto* value = arguments[index].as<std::int64_t>();
  return value ? *value : 0;
}

// Entries decoding: count bound, then key text / value bytes. `collapseRefused`: two equal keys are a
// refusal (restore and retirement) instead of the later replacing the earlier (install). Every key and value is
// checked before any bytes move; the bytes then move out of the received value (units are up to 16 MiB each).
std::variant<EntryMap, platform::Error> decodeEntries(xpc::Value& value, bool emptyRefused, bool collapseRefused) {
  auto* dictionary = std::get_if<xpc::Dictionary>(&value.storage);
  if (!dictionary) return unsupportedRequestValueError();
  if (dictionary->size() > kMaximumEntries) return tooManyRequestEntriesError();
  // An empty dictionary is refused for the retirements only; install and the restore with expected
  // entries let it through.
  if (emptyRefused && dictionary->empty()) return unsupportedRequestValueError();
  for (const auto& [key, bytes] : *dictionary) {
    if (!key.as<std::string>() || !bytes.as<platform::Bytes>()) return unsupportedRequestValueError();
  }
  EntryMap entries;
  for (auto& [key, bytes] : *dictionary) {
    entries[*key.as<std::string>()] = std::move(std::get<platform::Bytes>(bytes.storage));
  }
  // The received dictionary can hold equal keys while the map cannot, so a smaller map reveals a
  // repeat: three pairs with keys a, b, a give a map of two, and 2 != 3 is refused. The bytes have
  // been moved out by now, so the received values must not be read again.
  if (collapseRefused && entries.size() != dictionary->size()) return unsupportedRequestValueError();
  return entries;
}

// The install's entries and application path. A non-empty application path must be a valid application
// bundle path (absolute, at most 1024 bytes, no empty, "." or ".." component, ending in one ".app") before any
// root work uses it.
std::variant<EntryMap, platform::Error> decodeInstallEntries(xpc::Value& entries, const std::string& applicationPath) {
  const auto* dictionary = entries.as<xpc::Dictionary>();
  // Counted ahead of the path check, so that 65 entries together with a bad path are answered as
  // too many entries.
  if (dictionary && dictionary->size() > kMaximumEntries) return tooManyRequestEntriesError();
  if (!applicationPath.empty() && !contract::isValidApplicationBundlePath(applicationPath)) {
    return unsupportedRequestValueError();
  }
  return decodeEntries(entries, false, false);
}

bool isLowercaseHexGeneration(std::string_view text) {
  return text.size() == 64 && !contract::containsNonLowercaseHexDigit(text);
}

const xpc::Interface& helperInterface() {
  static const auto interface = contract::makeHelperXPCInterface();
  return interface;
}

// The error travels in the last slot of a reply, so this count decides how many empty values go in
// front of it. An unknown selector has no declared reply and gets one slot, enough for the error.
std::size_t replySlotCount(const std::string& selector) {
  const auto* method = helperInterface().method(selector);
  return method ? method->reply.size() : 1;
}

// The transport delivers exactly the declared arguments; anything else is refused before it is read.
bool hasDeclaredArguments(const std::string& selector, const xpc::Array& arguments) {
  // Fails for a selector that the interface does not declare. The front half indexes args directly
  // after this check, so those indexes must stay within the declared argument count.
  const auto* method = helperInterface().method(selector);
  return method && method->arguments.size() == arguments.size();
}

std::uint64_t uptimeNanoseconds() { return monotonicUptimeNanoseconds(); }

// Reduces the entry names to eight hex digits for the timing line: the first four bytes of a
// SHA-256 over the joined names, with the values left out. A digest byte 0xAB gives "a" from its
// high half (10) and "b" from its low half (11).
std::string entrySetFingerprint(const EntryMap& entries) {
  std::string joined;
  for (const auto& [name, bytes] : entries) joined += name;  // std::map: ascending
  const auto digest = platform::sha256(std::string_view(joined));
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < 4; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

}  // namespace

// Returns false, without running the callback, when an answer was already given. The flag is set
// under the lock and the callback runs after its release: of two racing threads one wins, and the
// callback can use this object without blocking on its own lock.
bool HelperReply::complete(xpc::Array value) {
  {
    std::lock_guard lock(lock_);
    if (completed_) return false;
    completed_ = true;
  }
  callback_(std::move(value));
  return true;
}

bool HelperReply::completed() const {
  std::lock_guard lock(lock_);
  return completed_;
}

HelperService::HelperService(HelperServiceOptions options)
    : options_(std::move(options)), queue_(std::make_unique<platform::DispatchQueue>(kOperationQueueLabel)) {
  if (!options_.exitProcess) {
    options_.exitProcess = [] {
      // _exit skips atexit handlers, static destructors and the flushing of C streams, so buffered
      // output has to be written out first.
      std::fflush(nullptr);
      ::_exit(0);
    };
  }
}

// Destroys the queue first, while the options, the open list and its lock still exist, whatever
// order the members are declared in.
HelperService::~HelperService() { queue_.reset(); }

// Registers a request as open together with its slot count, which endProcess needs to shape its
// answer. Null means that the request was already answered with the restarting error, and the
// caller must do nothing more with it.
std::shared_ptr<HelperReply> HelperService::guard(HelperReply::Callback callback, std::size_t slots) {
  auto made = std::make_shared<HelperReply>(std::move(callback));
  std::lock_guard lock(openLock_);
  // Tested under the same lock that endProcess holds while it sets the flag and takes the list, so
  // a request lands either in that list or in this branch, not between the two.
  if (exiting_) {
    // The process is ending: answer at once.
    xpc::Array value(slots > 1 ? slots - 1 : 0, xpc::Value());
    value.push_back(errorValue(helperRestartingError()));
    made->complete(std::move(value));
    return nullptr;
  }
  open_.emplace(made, slots);
  return made;
}

// Removes the request from the open list before answering, so that endProcess does not pick it up
// again. If endProcess has already taken it, the erase finds nothing and the guard drops the later
// answer.
void HelperService::reply(const std::shared_ptr<HelperReply>& guard, xpc::Array value) {
  {
    std::lock_guard lock(openLock_);
    open_.erase(guard);
  }
  guard->complete(std::move(value));
}

void HelperService::replyError(const std::shared_ptr<HelperReply>& guard, const platform::Error& error,
                               std::size_t slots) {
  // Result slots stay empty and the error goes last: two slots give {empty, error}, one slot gives
  // {error}, and 0 is treated like 1.
  xpc::Array value(slots > 1 ? slots - 1 : 0, xpc::Value());
  value.push_back(errorValue(error));
  reply(guard, std::move(value));
}

// Called at the start of queued work. True means that the request has just been answered with the
// restarting error and the caller must return. The flag is set on the queue too, so work queued
// ahead of the restart request is still carried out.
bool HelperService::gated(const std::shared_ptr<HelperReply>& guard, std::size_t slots) {
  if (!restartScheduled_) return false;
  replyError(guard, helperRestartingError(), slots);
  return true;
}

// Logs the exception being handled and, when given a guard, answers the request. It must run
// inside a catch block, because the text comes from rethrowing. A null guard means log only: the
// caller then answers in its own way, and slots is not used.
void HelperService::answerInternalFailure(const std::shared_ptr<HelperReply>& g, std::size_t slots,
                                          const char* where, const std::string& selector) {
  const std::string what = currentExceptionText();
  try {
    helperServiceLog().error("Request {} failed {}: {}; it was answered with an internal failure",
                             {platform::pub(selector), platform::pub(std::string(where)), platform::pub(what)});
  } catch (...) {
    // Logging itself failed (memory exhausted): the answer still goes out.
  }
  if (!g) return;
  try {
    replyError(g, helperInternalFailureError(), slots);
  } catch (...) {
    // The reply could not be built or sent; the connection's own refusal answers the caller.
  }
}

// Captures self, so the service stays alive until the work has run. An exception that escapes the
// work is answered here instead of leaving the queued block; if the work had already replied
// before throwing, the guard drops the second answer.
void HelperService::enqueue(const std::shared_ptr<HelperReply>& g, std::size_t slots, const std::string& selector,
                            std::function<void()> work) {
  queue_->async([this, self = shared_from_this(), g, slots, selector, work = std::move(work)] {
    try {
      work();
    } catch (...) {
      answerInternalFailure(g, slots, "on the operation queue", selector);
    }
  });
}

// Answers what is still open, then exits. Setting the flag and swapping out the list are one
// locked step, so no request can be added in between. The callbacks run after the lock is
// released, so one that leads to code taking this lock does not block.
void HelperService::endProcess() {
  std::map<std::shared_ptr<HelperReply>, std::size_t> waiting;
  {
    std::lock_guard lock(openLock_);
    exiting_ = true;
    waiting.swap(open_);
  }
  for (auto& [guard, slots] : waiting) {
    xpc::Array value(slots > 1 ? slots - 1 : 0, xpc::Value());
    value.push_back(errorValue(helperRestartingError()));
    guard->complete(std::move(value));
  }
  options_.exitProcess();
}

void HelperService::handle(const std::string& selector, xpc::Array arguments, xpc::ReplyHandle reply) {
  auto handle = std::make_shared<xpc::ReplyHandle>(std::move(reply));
  this->handle(selector, std::move(arguments), [handle](xpc::Array value) { handle->send(std::move(value)); });
}

void HelperService::handle(const std::string& selector, xpc::Array args, HelperReply::Callback callback) {
  // A failure of the front half (memory exhausted while decoding, say) still answers the request once.
  auto answer = std::make_shared<HelperReply>(std::move(callback));
  try {
    // The guard made inside handleRequest answers through this one, so there are two one-shot
    // layers. If work was queued and the front half then threw, the queued reply and the one built
    // below compete, and the first to arrive is the one sent.
    handleRequest(selector, std::move(args), [answer](xpc::Array value) { answer->complete(std::move(value)); });
  } catch (...) {
    const std::size_t slots = replySlotCount(selector);
    answerInternalFailure(nullptr, slots, "before it was queued", selector);
    try {
      xpc::Array value(slots > 1 ? slots - 1 : 0, xpc::Value());
      value.push_back(errorValue(helperInternalFailureError()));
      answer->complete(std::move(value));
    } catch (...) {
      // Nothing could be built; the connection's own refusal answers the caller.
    }
  }
}

void HelperService::handleRequest(const std::string& selector, xpc::Array args, HelperReply::Callback callback) {
  const std::size_t slots = replySlotCount(selector);
  // The health check is not registered as open and passes no restart gate, so it still gets its
  // normal answer while a restart is pending.
  if (selector == sel::healthCheck) {
    // At once, on the calling thread, whatever the queue is doing.
    HelperReply(std::move(callback)).complete({xpc::Value(options_.healthResponse), xpc::Value()});
    return;
  }
  auto g = guard(std::move(callback), slots);
  if (!g) return;
  try {
    frontHalf(selector, args, g, slots);
  } catch (...) {
    // The request leaves the open list before the exception goes on to handle, which answers it;
    // otherwise the entry could stay listed until the process ends.
    std::lock_guard lock(openLock_);
    open_.erase(g);
    throw;
  }
}

// Runs on the calling thread: reads and checks the arguments for one selector, then queues the
// work. What the work needs is copied or moved into its closure, because args may be gone once
// this returns. The slot counts written as 1 or 2 in the handlers must match the reply declared
// for the selector.
void HelperService::frontHalf(const std::string& selector, xpc::Array& args, const std::shared_ptr<HelperReply>& g,
                              std::size_t slots) {
  auto self = shared_from_this();
  // A refusal of the front half, answered from the queue in order with the other requests (no restart gate).
  auto refuse = [this, self, g, slots, &selector](const platform::Error& error) {
    enqueue(g, slots, selector, [this, self, g, slots, error] { replyError(g, error, slots); });
  };
  if (!hasDeclaredArguments(selector, args)) return refuse(unsupportedRequestValueError());

  if (selector == sel::restartAfterPendingOperations) {
    // Queued like other work, so operations that came earlier run first. A repeated request is
    // confirmed as well but starts no second timer.
    enqueue(g, slots, selector, [this, self, g] {
      if (restartScheduled_) {
        reply(g, {xpc::Value()});
        return;
      }
      // From here on gated work is refused, while the process stays up for restartDelay and
      // answers such requests with the restarting error.
      restartScheduled_ = true;
      reply(g, {xpc::Value()});
      queue_->asyncAfter(options_.restartDelay, [this, self] {
        try {
          endProcess();
        } catch (...) {
          answerInternalFailure(nullptr, 0, "while ending the process", "");
          // If answering the open requests fails, the process still has to end; otherwise the flag
          // would stay set and the service would go on refusing work.
          options_.exitProcess();
        }
      });
    });
  } else if (selector == sel::inspectIconCacheTransaction) {
    enqueue(g, slots, selector, [this, self, g, bundle = text(args, 0)] { inspect(g, bundle); });
  } else if (selector == sel::inventoryIconCacheTransactions) {
    enqueue(g, slots, selector, [this, self, g] { inventory(g); });
  } else if (selector == sel::reconcileConflictingIconDaemons) {
    const bool disable = !args.empty() && args[0].as<bool>() && *args[0].as<bool>();
    enqueue(g, slots, selector, [this, self, g, disable] { reconcile(g, disable); });
  } else if (selector == sel::installIconCacheEntries) {
    if (integer(args, 4) != 1) return refuse(unsupportedOwnershipPolicyError());
    const std::string bundle = text(args, 1), target = text(args, 2), path = text(args, 3);
    auto decoded = decodeInstallEntries(args[0], path);
    if (auto* error = std::get_if<platform::Error>(&decoded)) return refuse(*error);
    // The entries are moved into the closure and out of it again, so large values are not copied;
    // mutable is needed because moving from a captured object changes it.
    enqueue(g, slots, selector, [this, self, g, entries = std::get<EntryMap>(std::move(decoded)), bundle, target, path]() mutable {
      if (gated(g, 1)) return;
      const auto error = performIconCacheInstall(std::move(entries), bundle, target, path);
      reply(g, {error ? errorValue(*error) : xpc::Value()});
    });
  } else if (selector == sel::installIconCacheEntriesBatch) {
    if (integer(args, 1) != 1) return refuse(unsupportedOwnershipPolicyError());
    auto* array = std::get_if<xpc::Array>(&args[0].storage);
    if (!array || array->empty() || array->size() > kMaximumBatchItems) return refuse(unsupportedRequestValueError());
    // A decoding error stays with its item, so an item with 65 entries gets its own error while
    // its neighbours are still tried. An item that cannot be decoded or a repeated bundle
    // identifier refuses the whole batch instead, before any install is queued.
    struct Item {
      std::string bundleIdentifier, targetGenerationIdentifier, applicationPath;
      std::variant<EntryMap, platform::Error> entries;
    };
    std::vector<Item> items;
    std::set<std::string> identifiers;
    for (auto& element : *array) {
      auto item = contract::QuilletIconCacheInstallBatchItem::decode(element);
      if (!item) return refuse(unsupportedRequestValueError());
      xpc::Value entries(std::move(item->entries));
      auto decoded = decodeInstallEntries(entries, item->applicationPath);
      items.push_back(Item{std::move(item->bundleIdentifier), std::move(item->targetGenerationIdentifier),
                           std::move(item->applicationPath), std::move(decoded)});
      if (!identifiers.insert(items.back().bundleIdentifier).second) return refuse(unsupportedRequestValueError());
    }
    enqueue(g, slots, selector, [this, self, g, selector, items = std::move(items)]() mutable {
      xpc::Array results;
      for (auto& item : items) {
        // Unlike gated, this fills the result list, so the caller still gets one result per item,
        // in item order.
        if (restartScheduled_) {
          results.push_back(errorValue(helperRestartingError()));
        } else if (const auto* error = std::get_if<platform::Error>(&item.entries)) {
          results.push_back(errorValue(*error));
        } else {
          // An exception no store converts answers this item only: the items before it stay reported as done
          // and the items after it are still tried.
          std::optional<platform::Error> failure;
          try {
            failure = performIconCacheInstall(std::get<EntryMap>(std::move(item.entries)), item.bundleIdentifier,
                                              item.targetGenerationIdentifier, item.applicationPath);
          } catch (...) {
            answerInternalFailure(nullptr, 0, "on the operation queue", selector + " (item " + item.bundleIdentifier + ")");
            failure = helperInternalFailureError();
          }
          // Success is an explicit Null, which keeps the positions aligned: if the second of three
          // items has a bad value type and the others succeed, the list is {Null, error 2, Null},
          // and the call's own error slot stays empty.
          results.push_back(failure ? errorValue(*failure) : xpc::Value(xpc::Null{}));
        }
      }
      reply(g, {xpc::Value(std::move(results)), xpc::Value()});
    });
  } else if (selector == sel::beginApplicationFinderLayerMutation) {
    const std::string bundle = text(args, 0), target = text(args, 1), path = text(args, 2);
    // The full ticket rules apply before the store records anything.
    if (bundle.size() > kMaximumBundleIdentifierBytes || !contract::isValidBundleIdentifier(bundle) ||
        !isLowercaseHexGeneration(target) || !contract::isValidApplicationBundlePath(path)) {
      return refuse(unsupportedRequestValueError());
    }
    const auto kind = mutationKindFromRaw(text(args, 3));
    if (!kind) return refuse(unsupportedRequestValueError());
    enqueue(g, slots, selector, [this, self, g, bundle, target, path, kind = *kind] { beginMutation(g, path, bundle, target, kind); });
  } else if (selector == sel::confirmApplicationFinderLayerMutation) {
    // The ticket is decoded later, on the queue, so a pending restart is reported ahead of a
    // malformed ticket.
    enqueue(g, slots, selector, [this, self, g, ticket = args.empty() ? xpc::Value() : args[0]] { confirmMutation(g, ticket); });
  } else if (selector == sel::prepareApplicationFinderLayer || selector == sel::abortApplicationFinderLayer ||
             selector == sel::restoreIconCacheEntriesAndFinderLayer) {
    // Retired: always the protocol refusal, no gate, nothing examined.
    enqueue(g, slots, selector, [this, self, g] { replyError(g, finderLayerProtocolTooOldError(), 1); });
  } else if (selector == sel::restoreIconCacheEntries) {
    enqueue(g, slots, selector, [this, self, g, bundle = text(args, 0), target = text(args, 1)] {
      if (gated(g, 1)) return;
      std::optional<platform::Error> failure;
      try {
        auto store = options_.stores->makeIconCacheStore();
        // Declared after the store, so the memo scope ends before the store is destroyed; both are
        // gone before the reply goes out.
        const DigestMemoScope memo(*options_.stores);
        store->restoreTransaction(bundle, target, std::nullopt);
      } catch (const platform::ErrorException& e) {
        failure = e.error();
      }
      reply(g, {failure ? errorValue(*failure) : xpc::Value()});
    });
  } else if (selector == sel::restoreIconCacheEntriesExpecting) {
    auto decoded = decodeEntries(args[2], false, true);
    if (auto* error = std::get_if<platform::Error>(&decoded)) return refuse(*error);
    enqueue(g, slots, selector, [this, self, g, bundle = text(args, 0), target = text(args, 1),
             entries = std::get<EntryMap>(std::move(decoded))] {
      if (gated(g, 1)) return;
      try {
        auto store = options_.stores->makeIconCacheStore();
        // The restore gets the validated form as its expected entries; if validation throws,
        // restoreTransaction is not called.
        const auto validated = store->validateInstallRequestEntries(entries);
        store->restoreTransaction(bundle, target, validated);
        reply(g, {xpc::Value()});
      } catch (const platform::ErrorException& e) {
        replyError(g, e.error(), 1);
      }
    });
  } else if (selector == sel::retireDisjointLegacyIconCacheTransaction) {
    if (integer(args, 3) != 1) return refuse(unsupportedOwnershipPolicyError());
    const auto* list = args[1].as<xpc::Array>();
    const auto uuids = list ? contract::decodeInspectionEntryUUIDs(*list) : std::nullopt;
    if (!uuids) return refuse(unsupportedRequestValueError());
    auto decoded = decodeEntries(args[2], true, true);
    if (auto* error = std::get_if<platform::Error>(&decoded)) return refuse(*error);
    enqueue(g, slots, selector, [this, self, g, bundle = text(args, 0), uuids = *uuids, entries = std::get<EntryMap>(std::move(decoded))] {
      retire(g, false, false, bundle, uuids, entries, std::nullopt);
    });
  } else if (selector == sel::retireDisjointObsoleteManifestedIconCacheTransaction ||
             selector == sel::retireDisjointObsoleteManifestedAuthenticating) {
    // Both selectors share the checks below and differ only in this flag, which goes through
    // retire to the store.
    const bool authenticate = selector == sel::retireDisjointObsoleteManifestedAuthenticating;
    if (integer(args, 4) != 1) return refuse(unsupportedOwnershipPolicyError());
    const std::string bundle = text(args, 0);
    if (!contract::isValidBundleIdentifier(bundle)) return refuse(unsupportedRequestValueError());
    const auto* list = args[1].as<xpc::Array>();
    const auto uuids = list ? contract::decodeInspectionEntryUUIDs(*list) : std::nullopt;
    if (!uuids) return refuse(unsupportedRequestValueError());
    const std::string target = text(args, 2);
    if (!isLowercaseHexGeneration(target)) return refuse(unsupportedRequestValueError());
    auto decoded = decodeEntries(args[3], true, true);
    if (auto* error = std::get_if<platform::Error>(&decoded)) return refuse(*error);
    enqueue(g, slots, selector, [this, self, g, authenticate, bundle, uuids = *uuids, target,
             entries = std::get<EntryMap>(std::move(decoded))] {
      retire(g, true, authenticate, bundle, uuids, entries, target);
    });
  }
}

void HelperService::inspect(const std::shared_ptr<HelperReply>& g, const std::string& bundleIdentifier) {
  if (gated(g, 2)) return;
  try {
    auto store = options_.stores->makeIconCacheStore();
    auto found = store->inspectTransaction(bundleIdentifier);
    contract::QuilletIconCacheTransactionInspection inspection;
    inspection.state = wireState(found.state);
    inspection.entryUUIDs = std::move(found.entryUUIDs);
    // Sorted so that the reply does not depend on the order in which the store lists the UUIDs.
    std::sort(inspection.entryUUIDs.begin(), inspection.entryUUIDs.end());
    inspection.targetGenerationIdentifier = found.targetGenerationIdentifier;
    for (const auto& slot : found.storeUnitSlots) {
      inspection.storeUnitSlots.push_back({slot.uuid, slot.logicalWidth, slot.logicalHeight, slot.scale});
    }
    std::sort(inspection.storeUnitSlots.begin(), inspection.storeUnitSlots.end(),
              [](const auto& a, const auto& b) { return a.uuid < b.uuid; });
    reply(g, {contract::encodeInspectionReply(inspection), xpc::Value()});
  } catch (const platform::ErrorException& e) {
    replyError(g, e.error(), 2);
  }
}

// Joins the cache store's transactions with the Finder-layer journals. A journal without a cache
// record is looked up singly: none adds no record, restored adds one, and another state fails the
// whole request. With a record for A and journals for A, B (none) and C (restored), the merge gets
// records A and C and the three journals.
void HelperService::inventory(const std::shared_ptr<HelperReply>& g) {
  if (gated(g, 2)) return;
  try {
    auto store = options_.stores->makeIconCacheStore();
    auto records = store->inventoryTransactions();
    auto journals = options_.stores->makeFinderLayerStore()->inventory();
    std::set<std::string> known;
    for (const auto& record : records) known.insert(record.operationIdentifier);
    for (const auto& journal : journals) {
      if (known.count(journal.operationIdentifier)) continue;
      const auto inspection = store->inspectTransaction(journal.operationIdentifier);
      if (inspection.state == IconCacheTransactionInspectionState::none) continue;
      if (inspection.state != IconCacheTransactionInspectionState::restored) {
        // This state belongs to a transaction that the list read above did not contain, so the two
        // readings disagree; the request fails rather than sending a partial inventory.
        throw platform::ErrorException(
            inventoryFailureError("A cache transaction disappeared from the global ownership inventory."));
      }
      IconCacheTransactionInventoryRecord restored;
      restored.operationIdentifier = journal.operationIdentifier;
      restored.state = IconCacheTransactionInspectionState::restored;
      records.push_back(std::move(restored));
      known.insert(journal.operationIdentifier);
    }
    xpc::Array items;
    for (const auto& item : mergeTransactionInventory(records, journals)) items.push_back(xpc::Value(item.encode()));
    reply(g, {xpc::Value(std::move(items)), xpc::Value()});
  } catch (const platform::ErrorException& e) {
    replyError(g, e.error(), 2);
  }
}

void HelperService::reconcile(const std::shared_ptr<HelperReply>& g, bool disable) {
  if (gated(g, 2)) return;
  // Root is required even when disable is false.
  if (options_.effectiveUid() != 0) return replyError(g, helperNotRootError(), 2);
  const auto result = reconcileConflictingIconDaemons(disable, *options_.launchctl, options_.launchDaemonPlistExists);
  reply(g, {contract::QuilletConflictingIconDaemons{result.active, result.disabled}.encode(), xpc::Value()});
}

// Installs one bundle in three steps: the Finder store prepares, the cache store installs, the
// Finder store commits. An empty optional means success. After a failed commit the cache entries
// are restored, and the returned error tells whether that rollback failed too.
std::optional<platform::Error> HelperService::performIconCacheInstall(EntryMap entries,
                                                                      const std::string& bundleIdentifier,
                                                                      const std::string& targetGenerationIdentifier,
                                                                      const std::string& applicationPath) {
  if (!queue_->isCurrent()) std::abort();  // runs on the operation queue only
  const std::uint64_t start = uptimeNanoseconds();
  // Both marks begin equal to start, so a step that was not reached counts as zero time.
  std::uint64_t finderValidate = start;
  std::uint64_t storeMark = start;
  std::string stages;
  std::optional<platform::Error> result;
  // What the timing line says about the entries, taken before they move into the engine.
  const std::int64_t entryCount = static_cast<std::int64_t>(entries.size());
  std::int64_t bytes = 0;
  for (const auto& [name, data] : entries) bytes += static_cast<std::int64_t>(data.size());
  const std::string fingerprint = entrySetFingerprint(entries);
  try {
    auto store = options_.stores->makeIconCacheStore();
    auto finder = options_.stores->makeFinderLayerStore();
    // Prepare comes first, so that a refusal by the Finder store stops the install before this
    // method changes the cache.
    finder->prepare(applicationPath, bundleIdentifier, targetGenerationIdentifier);
    finderValidate = uptimeNanoseconds();
    store->installBatch(std::move(entries), bundleIdentifier, targetGenerationIdentifier, 1);
    storeMark = uptimeNanoseconds();
    for (const auto& [name, milliseconds] : store->lastInstallStageMilliseconds()) {
      if (!stages.empty()) stages += ",";
      stages += name + "=" + std::to_string(milliseconds);
    }
    // The cache entries are installed: a commit that fails in any way, also by an exception no store converts,
    // rolls them back, so that no transaction stays behind that the reply does not report.
    std::optional<platform::Error> commitFailure;
    try {
      finder->commit(applicationPath, bundleIdentifier, targetGenerationIdentifier);
    } catch (const platform::ErrorException& commit) {
      commitFailure = commit.error();
    } catch (...) {
      answerInternalFailure(nullptr, 0, "while committing the Finder layer of", bundleIdentifier);
      commitFailure = helperInternalFailureError();
    }
    if (commitFailure) {
      std::optional<platform::Error> restoreFailure;
      {
        const DigestMemoScope memo(*options_.stores);
        try {
          store->restoreTransaction(bundleIdentifier, targetGenerationIdentifier, std::nullopt);
        } catch (const platform::ErrorException& restore) {
          restoreFailure = restore.error();
        } catch (...) {
          answerInternalFailure(nullptr, 0, "while rolling back the install of", bundleIdentifier);
          restoreFailure = helperInternalFailureError();
        }
      }
      // If the commit fails with X and the restore succeeds, X is returned as it is; if the
      // restore fails with Y, both texts are returned under code 5.
      result = restoreFailure ? finderLayerRollbackFailedError(*commitFailure, *restoreFailure) : *commitFailure;
    }
  } catch (const platform::ErrorException& e) {
    // Reached when a platform error comes from prepare or installBatch, with no rollback started
    // here. Exceptions of other types go on to the caller: the batch answers them per item, the
    // single install through enqueue.
    result = e.error();
  }
  // The timing line, on every outcome.
  const std::uint64_t end = uptimeNanoseconds();
  // Taking the later mark keeps the unsigned subtractions below from wrapping when the install
  // throws. With start at 0 ms, prepare done at 5 and a throw at 9, storeMark is still 0, so split
  // is 5 and the line shows finderValidate=5, store=0 and finderCommit=4. Time spent on a rollback
  // is counted under finderCommit as well.
  const std::uint64_t split = std::max(storeMark, finderValidate);
  if (timingDebugEnabled()) {
    using platform::pub;
    helperTimingLog().debug(
        "install {}: finderValidate={}ms store={}ms finderCommit={}ms stages={} entries={} set={} bytes={} qos={}",
        {pub(bundleIdentifier), pub((finderValidate - start) / 1000000), pub((split - finderValidate) / 1000000),
         pub((end - split) / 1000000), pub(stages), pub(entryCount),
         pub(fingerprint), pub(bytes), pub(0u)});
  }
  return result;
}

// The store acts first, and what it returns becomes the ticket that the client later hands to
// confirmMutation.
void HelperService::beginMutation(const std::shared_ptr<HelperReply>& g, const std::string& applicationPath,
                                  const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                                  ApplicationFinderLayerMutationKind kind) {
  if (gated(g, 2)) return;
  try {
    const auto payload = options_.stores->makeFinderLayerStore()->beginMutation(applicationPath, bundleIdentifier,
                                                                              targetGenerationIdentifier, kind);
    // Nothing to change (no flag to mask, no journal to abort or restore): no ticket and no error, which the
    // client takes as done without touching the bundle.
    if (!payload) return reply(g, {xpc::Value(), xpc::Value()});
    // A payload outside the ticket's rules makes no ticket.
    if (payload->nonce.size() != 32 || !contract::isValidBundleIdentifier(payload->bundleIdentifier) ||
        !isLowercaseHexGeneration(payload->targetGenerationIdentifier) ||
        !contract::isValidApplicationBundlePath(payload->applicationPath) || payload->expectedFinderInfo.size() != 32 ||
        payload->desiredFinderInfo.size() != 32) {
      return replyError(g, unsupportedRequestValueError(), 2);
    }
    // The ticket names the kind asked for.
    contract::QuilletApplicationFinderLayerMutationTicket ticket;
    // The payload holds the kind as an enum and the ticket holds it as text, so the copy helper
    // takes a converter. This one ignores the payload's kind and writes the requested one.
    contract::copyMutationTicketFields(ticket, *payload, [kind](ApplicationFinderLayerMutationKind, std::string& text) {
      text = std::string(rawValue(kind));
    });
    reply(g, {xpc::Value(ticket.encode()), xpc::Value()});
  } catch (const platform::ErrorException& e) {
    replyError(g, e.error(), 2);
  }
}

// Reverses the copy made in beginMutation: the ticket is decoded, its kind text is turned back
// into the enum, and the payload goes to the store. A value that is no object, a failed decode and
// an unknown kind get the same refusal, before the store is opened.
void HelperService::confirmMutation(const std::shared_ptr<HelperReply>& g, const xpc::Value& value) {
  if (gated(g, 1)) return;
  const auto* object = value.asObject();
  const auto ticket = object ? contract::QuilletApplicationFinderLayerMutationTicket::decode(*object) : std::nullopt;
  if (!ticket) return replyError(g, unsupportedRequestValueError(), 1);
  const auto kind = mutationKindFromRaw(ticket->operationKind);
  if (!kind) return replyError(g, unsupportedRequestValueError(), 1);
  ApplicationFinderLayerMutationTicketPayload payload;
  contract::copyMutationTicketFields(payload, *ticket,
                                     [&kind](const std::string&, ApplicationFinderLayerMutationKind& out) {
                                       out = *kind;
                                     });
  try {
    options_.stores->makeFinderLayerStore()->confirmMutation(payload);
    reply(g, {xpc::Value()});
  } catch (const platform::ErrorException& e) {
    replyError(g, e.error(), 1);
  }
}

void HelperService::retire(const std::shared_ptr<HelperReply>& g, bool obsolete, bool authenticate,
                           const std::string& bundleIdentifier, const std::vector<std::string>& uuids,
                           const EntryMap& entries, const std::optional<std::string>& expectedTarget) {
  if (gated(g, 1)) return;
  try {
    if (obsolete) {
      // An obsolete transaction that still has a journal under its identifier is refused before
      // the cache store is opened.
      for (const auto& journal : options_.stores->makeFinderLayerStore()->inventory()) {
        if (journal.operationIdentifier == bundleIdentifier) {
          return replyError(g, obsoleteTransactionOwnsFinderLayerError(), 1);
        }
      }
    }
    auto store = options_.stores->makeIconCacheStore();
    // expectedTarget must hold a value when obsolete is true; the legacy call passes none and sets
    // obsolete to false. The check runs before the retirement starts, so a target that makes it
    // throw leaves the transaction in place.
    if (obsolete) options_.stores->validateTargetGenerationIdentifier(*expectedTarget);
    store->retireDisjointTransaction(bundleIdentifier, uuids, entries, authenticate, expectedTarget);
    reply(g, {xpc::Value()});
  } catch (const platform::ErrorException& e) {
    replyError(g, e.error(), 1);
  }
}

}  // namespace quillet::helper::daemon
