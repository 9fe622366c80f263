// The daemon operations of the manager: preflight and conflicting icon daemons, the batched install, the
// transaction operations and the Finder-layer mutation protocol.
#include "systemicons/helperclient/PrivilegedHelperOperations.h"

#include <set>

#include "contract/HelperProtocol.h"
#include "platform/Dispatch.h"
#include "systemicons/helperclient/ApplicationFinderLayerMutationExecutor.h"
#include "systemicons/helperclient/PrivilegedHelperInstallGroupCommit.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"

namespace quillet::systemicons {

namespace xpc = platform::xpc;
namespace sel = contract::selectors;
namespace fs = std::filesystem;
using Kind = QuilletApplicationFinderLayerMutationKind;
using Ticket = contract::QuilletApplicationFinderLayerMutationTicket;

namespace {

// Goes as the last argument of both install messages and both retire messages; the restore
// messages are sent without it.
constexpr std::int64_t kOwnershipSafetyPolicyVersion = 1;

// Domain and code must both match, because a code has a meaning only within its domain. The two
// rollback error builders below use this test to keep such errors recognisable to their callers.
bool isIconHelperAppManagementError(const platform::Error& error) {
  return error.domain == kIconHelperErrorDomain && error.code == kAppManagementErrorCode;
}

// Reads the error slot of a reply. A reply too short to have the slot, or a slot holding something
// other than an error, yields no error, so an operation that needs a payload has to check the
// payload itself.
std::optional<platform::Error> replyError(const xpc::Array& reply, std::size_t index) {
  if (index < reply.size()) {
    if (const auto* error = reply[index].asError()) return xpc::toPlatformError(*error);
  }
  return std::nullopt;
}

// The map is walked in ascending UUID order, so equal entries produce the pairs in the same
// sequence.
xpc::Dictionary entriesDictionary(const std::map<std::string, platform::Bytes>& entries) {
  xpc::Dictionary dictionary;
  for (const auto& [uuid, bytes] : entries) dictionary.emplace_back(xpc::Value(uuid), xpc::Value(bytes));
  return dictionary;
}

xpc::Value entriesValue(const std::map<std::string, platform::Bytes>& entries) {
  return xpc::Value(entriesDictionary(entries));
}

xpc::Value textsValue(const std::vector<std::string>& texts) {
  xpc::Array array;
  for (const auto& text : texts) array.emplace_back(text);
  return xpc::Value(std::move(array));
}

platform::Error requestFailed(const std::string& detail) {
  return privilegedHelperNSError(PrivilegedHelperFailure::requestFailed(detail));
}

std::shared_ptr<PrivilegedHelperRequestTiming> timing(const std::string& name) {
  return std::make_shared<PrivilegedHelperRequestTiming>(name);
}

// An operation that sends one message whose reply is only an optional error.
PrivilegedHelperManager::Operation errorReplyOperation(std::string selector, xpc::Array arguments, std::size_t errorIndex) {
  // The closure owns the selector and the arguments and only reads them, so the same operation can
  // be run again with the proxy of another attempt.
  return [selector = std::move(selector), arguments = std::move(arguments), errorIndex](
             HelperProxy proxy, PrivilegedHelperManager::Reply reply) {
    proxy.send(selector, arguments, [reply, errorIndex](xpc::Array values) { reply(replyError(values, errorIndex)); });
  };
}

}  // namespace

// The description is not copied as a field of its own. It survives here only where the error's
// userInfo already carries it.
nlohmann::json underlyingErrorValue(const platform::Error& error) {
  return {{"domain", error.domain}, {"code", error.code}, {"userInfo", error.userInfo}};
}

// True only for a userInfo object whose flag is the boolean true. An absent flag or another type
// reads as unconfirmed, and the type test comes before get<bool>() because that call throws on a
// mismatch.
bool finderLayerRollbackConfirmed(const platform::Error& error) {
  if (!error.userInfo.is_object()) return false;
  const auto found = error.userInfo.find(kFinderLayerRollbackConfirmedKey);
  return found != error.userInfo.end() && found->is_boolean() && found->get<bool>();
}

// Builds the error for a mutation that failed but was rolled back. An app-management error keeps
// its domain, code and description and only gains the flag; any other error is wrapped under the
// mutation domain with code 1 and carries the original as its underlying error.
platform::Error finderLayerRollbackConfirmedError(const platform::Error& primary) {
  platform::Error error;
  if (isIconHelperAppManagementError(primary)) {
    error = primary;
    // Assigning by key throws when the JSON value is an array or a plain scalar, so anything but
    // an object is replaced with an empty object first.
    if (!error.userInfo.is_object()) error.userInfo = nlohmann::json::object();
    error.userInfo[kFinderLayerRollbackConfirmedKey] = true;
    return error;
  }
  error.domain = kApplicationFinderLayerMutationErrorDomain;
  error.code = 1;
  error.description = primary.description;
  error.userInfo = {{platform::kLocalizedDescriptionKey, primary.description},
                    {platform::kUnderlyingErrorKey, underlyingErrorValue(primary)},
                    {kFinderLayerRollbackConfirmedKey, true}};
  return error;
}

// Builds the error for a rollback that failed or could not be confirmed. It leaves out the
// confirmed flag, so finderLayerRollbackConfirmed() returns false for it. The rollback failure
// becomes the underlying error, while the primary failure is kept only as text in the description.
platform::Error finderLayerRollbackUnconfirmedError(const platform::Error& primary, const platform::Error& rollback) {
  platform::Error error;
  // One app-management error among the two is enough to choose that domain and code. For example,
  // an ordinary primary failure followed by an app-management failure during rollback is reported
  // as app management, not as mutation code 2.
  const bool appManagement = isIconHelperAppManagementError(primary) || isIconHelperAppManagementError(rollback);
  error.domain = appManagement ? kIconHelperErrorDomain : kApplicationFinderLayerMutationErrorDomain;
  error.code = appManagement ? kAppManagementErrorCode : 2;
  error.description = "The Finder icon preparation failed and its rollback could not be confirmed: " +
                      primary.description + "; " + rollback.description;
  error.userInfo = {{platform::kLocalizedDescriptionKey, error.description},
                    {platform::kUnderlyingErrorKey, underlyingErrorValue(rollback)}};
  return error;
}

// ---- Preflight and conflicting icon daemons ----

void PrivilegedHelperManager::preflight(PrivilegedHelperRegistrationPolicy policy, Completion completion) {
  // Sends the same message as disableConflictingIconDaemons, but with false as its argument. One
  // daemon in the active list is enough to fail the request, and the names travel inside the
  // error.
  performRequest(
      timing("preflight"), policy,
      [](HelperProxy proxy, Reply reply) {
        proxy.send(std::string(sel::reconcileConflictingIconDaemons), {xpc::Value(false)}, [reply](xpc::Array values) {
          if (auto error = replyError(values, 1)) return reply(error);
          // An empty reply is passed to the decoder as a null pointer, since taking values[0]
          // would read past the end of the array.
          const auto daemons =
              contract::QuilletConflictingIconDaemons::decodeReply(values.empty() ? nullptr : &values[0]);
          if (!daemons.active.empty()) {
            return reply(privilegedHelperNSError(PrivilegedHelperFailure::conflictingIconDaemons(daemons.active)));
          }
          reply(std::nullopt);
        });
      },
      std::move(completion));
}

void PrivilegedHelperManager::disableConflictingIconDaemons(
    PrivilegedHelperRegistrationPolicy policy,
    std::function<void(std::optional<std::vector<std::string>>, std::optional<platform::Error>)> completion) {
  // Shared by the operation, which fills the list from the reply, and the completion, which reads
  // it after the request has ended. Neither closure can hold it alone.
  auto disabled = std::make_shared<std::vector<std::string>>();
  std::weak_ptr<PrivilegedHelperManager> weak = weak_from_this();
  performRequest(
      timing("disableConflictingIconDaemons"), policy,
      [disabled](HelperProxy proxy, Reply reply) {
        proxy.send(std::string(sel::reconcileConflictingIconDaemons), {xpc::Value(true)},
                   [disabled, reply](xpc::Array values) {
                     if (auto error = replyError(values, 1)) return reply(error);
                     auto daemons =
                         contract::QuilletConflictingIconDaemons::decodeReply(values.empty() ? nullptr : &values[0]);
                     *disabled = std::move(daemons.disabled);
                     // The disabled list is already filled here, but an error makes the completion
                     // below pass std::nullopt instead. The caller therefore receives either the
                     // list or an error, not both.
                     if (!daemons.active.empty()) {
                       return reply(
                           privilegedHelperNSError(PrivilegedHelperFailure::conflictingIconDaemons(daemons.active)));
                     }
                     reply(std::nullopt);
                   });
      },
      [weak, disabled, completion = std::move(completion)](std::optional<platform::Error> error) {
        if (error) return completion(std::nullopt, error);
        // Runs after success only, and also when the disabled list is empty. If the manager has
        // gone by then, this step is skipped and the caller still gets its answer.
        if (auto self = weak.lock()) self->killIconServicesAgent(false);
        completion(*disabled, std::nullopt);
      });
}

// Without -KILL, killall sends SIGTERM, which the agent can handle; with it the agent gets
// SIGKILL, which cannot be caught. The signal option has to stand before the process name.
void PrivilegedHelperManager::killIconServicesAgent(bool forced) {
  std::vector<std::string> arguments;
  if (forced) arguments.emplace_back("-KILL");
  arguments.emplace_back("iconservicesagent");
  environment_.hostSystem->runTool("/usr/bin/killall", arguments);
}

// ---- Batched install ----

void PrivilegedHelperManager::flushInstallGroupCommit() {
  // Each call handles one batch and starts the next from that batch's completion, so one drain has
  // a single batch in flight at a time. An empty result from takeBatch() ends the drain.
  auto batch = installGroupCommit_->takeBatch();
  if (!batch) return;
  std::weak_ptr<PrivilegedHelperManager> weak = weak_from_this();
  // Holds the manager weakly, so a waiting drain does not extend its life. Once the manager is
  // gone the drain simply stops.
  auto continueDrain = [weak] {
    if (auto self = weak.lock()) self->flushInstallGroupCommit();
  };
  // Moved into shared storage because the requests, with their completions, must live until the
  // daemon answers, and because the closures stored in std::function have to be copyable.
  auto requests = std::make_shared<std::vector<PrivilegedHelperInstallGroupCommit::Request>>(std::move(*batch));
  // A single request uses its own message, whose reply has the error in slot 0. The batch message
  // below has the results in slot 0 and the error in slot 1, so the two paths must not share an
  // error index.
  if (requests->size() == 1) {
    const auto& request = requests->front();
    xpc::Array arguments = {entriesValue(request.entries), xpc::Value(request.bundleIdentifier),
                            xpc::Value(request.targetGenerationIdentifier), xpc::Value(request.applicationPath),
                            xpc::Value(kOwnershipSafetyPolicyVersion)};
    performRequest(timing("install"), request.registrationPolicy,
                   errorReplyOperation(std::string(sel::installIconCacheEntries), std::move(arguments), 0),
                   [requests, continueDrain](std::optional<platform::Error> result) {
                     // The caller's completion runs before the next batch is taken, so results are
                     // delivered before further installs begin.
                     requests->front().completion(result);
                     continueDrain();
                   });
    return;
  }
  xpc::Array items;
  // The whole batch travels in one request and so needs one policy. It starts at the stricter
  // requireEnabled, and one registerIfNeeded among the members relaxes it for all: requireEnabled,
  // registerIfNeeded, requireEnabled gives registerIfNeeded.
  auto policy = PrivilegedHelperRegistrationPolicy::requireEnabled;
  for (const auto& request : *requests) {
    if (request.registrationPolicy == PrivilegedHelperRegistrationPolicy::registerIfNeeded) {
      policy = PrivilegedHelperRegistrationPolicy::registerIfNeeded;
    }
    // Items are added in the order of the requests. The results are handed out by index later, so
    // this order must not change.
    items.push_back(contract::QuilletIconCacheInstallBatchItem{entriesDictionary(request.entries),
                                                               request.bundleIdentifier,
                                                               request.targetGenerationIdentifier,
                                                               request.applicationPath}
                        .encode());
  }
  auto box = std::make_shared<PrivilegedHelperBox<xpc::Array>>();
  performRequest(
      timing("installBatch(" + std::to_string(requests->size()) + ")"), policy,
      [items = std::move(items), box](HelperProxy proxy, Reply reply) {
        proxy.send(std::string(sel::installIconCacheEntriesBatch),
                   {xpc::Value(items), xpc::Value(kOwnershipSafetyPolicyVersion)}, [box, reply](xpc::Array values) {
                     if (auto error = replyError(values, 1)) return reply(error);
                     // A reply whose slot 0 is missing or not an array leaves the box empty
                     // without an error here. The completion then passes std::nullopt to
                     // decodeInstallBatchReply, which has to turn it into a result for each
                     // request.
                     if (!values.empty()) {
                       if (const auto* list = values[0].as<xpc::Array>()) box->set(*list);
                     }
                     reply(std::nullopt);
                   });
      },
      [requests, box, continueDrain](std::optional<platform::Error> result) {
        // The loop reads one result per request, so the decoder must return as many entries as the
        // count passed to it, including when the request failed as a whole or the box is empty.
        // With three requests, results[0] to results[2] are read.
        const auto results = decodeInstallBatchReply(result, box->get(), requests->size());
        for (std::size_t i = 0; i < requests->size(); ++i) (*requests)[i].completion(results[i]);
        continueDrain();
      });
}

// ---- Transaction operations ----

void PrivilegedHelperManager::inspectTransaction(
    const std::string& bundleIdentifier, PrivilegedHelperRegistrationPolicy policy,
    std::function<void(std::optional<contract::QuilletIconCacheTransactionInspection>, std::optional<platform::Error>)>
        completion) {
  // Carries the decoded inspection from the daemon's reply to the completion, because Reply itself
  // can pass only an optional error.
  auto box = std::make_shared<PrivilegedHelperBox<contract::QuilletIconCacheTransactionInspection>>();
  performRequest(
      timing("inspectTransaction(bundleIdentifier:registrationPolicy:completion:)"), policy,
      [bundleIdentifier, box](HelperProxy proxy, Reply reply) {
        proxy.send(std::string(sel::inspectIconCacheTransaction), {xpc::Value(bundleIdentifier)},
                   [box, reply](xpc::Array values) {
                     if (auto error = replyError(values, 1)) return reply(error);
                     std::optional<contract::QuilletIconCacheTransactionInspection> inspection;
                     // Only a dictionary is given to the decoder. An empty reply, another type and
                     // a failed decode all leave the optional empty and end in the same
                     // malformed-metadata error.
                     if (!values.empty() && values[0].as<xpc::Dictionary>()) {
                       inspection = contract::QuilletIconCacheTransactionInspection::decodeReply(values[0]);
                     }
                     if (!inspection) return reply(requestFailed("The helper returned malformed icon transaction metadata."));
                     box->set(std::move(*inspection));
                     reply(std::nullopt);
                   });
      },
      [box, completion = std::move(completion)](std::optional<platform::Error> error) {
        if (error) return completion(std::nullopt, error);
        auto inspection = box->get();
        // Covers a request that ended without an error although nothing was put in the box, so the
        // caller is not given an empty inspection together with no error.
        if (!inspection) return completion(std::nullopt, requestFailed("The helper returned an invalid icon transaction inspection."));
        completion(std::move(inspection), std::nullopt);
      });
}

void PrivilegedHelperManager::inventoryTransactions(
    PrivilegedHelperRegistrationPolicy policy,
    std::function<void(std::optional<std::vector<contract::QuilletHelperTransactionInventoryItem>>,
                       std::optional<platform::Error>)>
        completion) {
  using Item = contract::QuilletHelperTransactionInventoryItem;
  auto box = std::make_shared<PrivilegedHelperBox<std::vector<Item>>>();
  performRequest(
      timing("inventoryTransactions(registrationPolicy:completion:)"), policy,
      [box](HelperProxy proxy, Reply reply) {
        proxy.send(std::string(sel::inventoryIconCacheTransactions), {}, [box, reply](xpc::Array values) {
          if (auto error = replyError(values, 1)) return reply(error);
          const auto* list = values.empty() ? nullptr : values[0].as<xpc::Array>();
          // The size is tested before the first element is decoded, so a list above the limit
          // costs no decoding work.
          if (!list || list->size() > kMaximumInventoryItems) {
            return reply(requestFailed("The helper returned an oversized transaction inventory."));
          }
          std::vector<Item> items;
          for (const auto& element : *list) {
            const auto* object = element.asObject();
            // Stops at the first element that is not an inventory item or does not decode. The
            // shorter result is caught by the count comparison below: five elements with a bad
            // third one give 2 against 5, and the whole inventory is refused rather than cut
            // short.
            if (!object || object->className != contract::kInventoryItemClassName) break;
            auto item = Item::decode(*object);
            if (!item) break;
            items.push_back(std::move(*item));
          }
          bool accepted = items.size() == list->size();
          for (std::size_t i = 1; accepted && i < items.size(); ++i) {
            // Identifiers must rise strictly, which rules out duplicates as well as disorder. The
            // sequence a, b, b fails at the last pair because b is not less than b. Code that
            // reads the inventory can rely on at most one item per identifier.
            accepted = items[i - 1].operationIdentifier() < items[i].operationIdentifier();
          }
          if (!accepted) return reply(requestFailed("The helper returned malformed transaction metadata."));
          box->set(std::move(items));
          reply(std::nullopt);
        });
      },
      [box, completion = std::move(completion)](std::optional<platform::Error> error) {
        if (error) return completion(std::nullopt, error);
        auto items = box->get();
        if (!items) return completion(std::nullopt, requestFailed("The helper returned an invalid transaction inventory."));
        completion(std::move(items), std::nullopt);
      });
}

void PrivilegedHelperManager::restoreIconCacheEntriesOnly(const std::string& bundleIdentifier,
                                                          const std::string& targetGenerationIdentifier,
                                                          PrivilegedHelperRegistrationPolicy policy,
                                                          Completion completion) {
  // Sends the entry restore alone, with no Finder-layer step. restore() comes here when it has no
  // application URL, or when the inventory shows that no Finder layer stands in the way.
  performRequest(timing("restoreIconCacheEntriesOnly(bundleIdentifier:targetGenerationIdentifier:registrationPolicy:"
                        "completion:)"),
                 policy,
                 errorReplyOperation(std::string(sel::restoreIconCacheEntries),
                                     {xpc::Value(bundleIdentifier), xpc::Value(targetGenerationIdentifier)}, 0),
                 std::move(completion));
}

void PrivilegedHelperManager::restore(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                                      const std::optional<fs::path>& applicationURL,
                                      PrivilegedHelperRegistrationPolicy policy, Completion completion) {
  // Without an application there is no path to run a Finder-layer mutation on, so only the cache
  // entries are restored.
  if (!applicationURL) {
    return restoreIconCacheEntriesOnly(bundleIdentifier, targetGenerationIdentifier, policy, std::move(completion));
  }
  const std::string path = helperApplicationPath(applicationURL);
  // An empty path means the application is outside the supported folders, where its Finder layer
  // cannot be restored. The inventory is therefore asked first, and the call is refused before any
  // entry is touched if the transaction has such a layer.
  if (path.empty()) {
    std::weak_ptr<PrivilegedHelperManager> weak = weak_from_this();
    inventoryTransactions(
        policy, [weak, bundleIdentifier, targetGenerationIdentifier, policy, completion = std::move(completion)](
                    std::optional<std::vector<contract::QuilletHelperTransactionInventoryItem>> items,
                    std::optional<platform::Error> error) {
          if (error) return completion(error);
          auto self = weak.lock();
          if (!self) return completion(requestFailed("The helper client is no longer available."));
          // Dereferencing is valid because inventoryTransactions passes a list whenever it passes
          // no error.
          for (const auto& item : *items) {
            if (item.operationIdentifier() != bundleIdentifier) continue;
            // An item that could not be inspected is refused like one with a Finder-layer path,
            // since it cannot be shown to have no layer. If the identifier is not in the inventory
            // at all, the loop finds nothing and the entry restore goes ahead.
            if (item.uninspectableReason() || item.finderLayerApplicationPath()) {
              return completion(privilegedHelperNSError(
                  PrivilegedHelperFailure::cannotUpdateApplication(kOutsideSupportedApplicationsFolder)));
            }
          }
          // This is a second, separate request. It is started only from the completion of the
          // inventory request, after that one has given its answer.
          self->restoreIconCacheEntriesOnly(bundleIdentifier, targetGenerationIdentifier, policy, completion);
        });
    return;
  }
  std::weak_ptr<PrivilegedHelperManager> weak = weak_from_this();
  performRequest(
      timing("restore(bundleIdentifier:targetGenerationIdentifier:applicationURL:registrationPolicy:completion:)"), policy,
      [weak, bundleIdentifier, targetGenerationIdentifier, path](HelperProxy proxy, Reply reply) {
        // The cache entries are restored first, and the Finder layer follows only if the daemon
        // reports no error. Both steps use the same proxy inside one request, and reply is called
        // only once the outcome is known, so the request stays open across the two. A failure in
        // the second step is reported although the entries have already been restored.
        proxy.send(std::string(sel::restoreIconCacheEntries),
                   {xpc::Value(bundleIdentifier), xpc::Value(targetGenerationIdentifier)},
                   [weak, proxy, bundleIdentifier, targetGenerationIdentifier, path, reply](xpc::Array values) {
                     if (auto error = replyError(values, 0)) return reply(error);
                     auto self = weak.lock();
                     // The reply must be called on this path too, because the request ends only
                     // through it.
                     if (!self) return reply(requestFailed("The helper client is no longer available."));
                     self->runFinderLayerMutation(proxy, Kind::restore, bundleIdentifier, targetGenerationIdentifier,
                                                  path, fs::path(path), reply);
                   });
      },
      std::move(completion));
}

void PrivilegedHelperManager::performApplicationFinderLayerMutation(Kind kind, const fs::path& applicationURL,
                                                                    const std::string& bundleIdentifier,
                                                                    const std::string& targetGenerationIdentifier,
                                                                    PrivilegedHelperRegistrationPolicy policy,
                                                                    Completion completion) {
  const std::string path = helperApplicationPath(applicationURL);
  if (path.empty()) {
    // This completion runs at once, on the caller's own thread and before the function returns,
    // unlike the ones that go through performRequest. Callers must not hold a lock that their
    // completion also takes.
    return completion(
        privilegedHelperNSError(PrivilegedHelperFailure::cannotUpdateApplication(kOutsideSupportedApplicationsFolder)));
  }
  std::weak_ptr<PrivilegedHelperManager> weak = weak_from_this();
  performRequest(
      timing("performApplicationFinderLayerMutation(kind:applicationURL:bundleIdentifier:targetGenerationIdentifier:"
             "registrationPolicy:completion:)"),
      policy,
      [weak, kind, bundleIdentifier, targetGenerationIdentifier, path](HelperProxy proxy, Reply reply) {
        auto self = weak.lock();
        if (!self) return reply(requestFailed("The helper client is no longer available."));
        // The daemon is sent the resolved path, and the executor compares the ticket with that same path.
        self->runFinderLayerMutation(std::move(proxy), kind, bundleIdentifier, targetGenerationIdentifier, path,
                                     fs::path(path), std::move(reply));
      },
      std::move(completion));
}

// Runs one mutation as begin, apply, confirm: the daemon issues a ticket, the executor carries it
// out in this process, and the daemon is told that it is done. If applying a mask fails, a second
// round with the abort kind tries to undo it. For a mask that fails and is undone, the messages
// are begin(mask), begin(abort), confirm(abort ticket), and the reply still carries the original
// failure, marked as rolled back.
void PrivilegedHelperManager::runFinderLayerMutation(HelperProxy proxy, Kind kind, const std::string& bundleIdentifier,
                                                     const std::string& targetGenerationIdentifier,
                                                     const std::string& applicationPath, const fs::path& applicationURL,
                                                     Reply reply) {
  // All the branches below report through this one object, so the request's reply is passed on
  // once even if a callback fires again.
  auto report = std::make_shared<platform::OneShot<std::optional<platform::Error>>>(
      [reply](std::optional<platform::Error> error) { reply(std::move(error)); });
  // Admits only the first answer to begin. The report object alone would not be enough, as a
  // repeated answer could still apply the ticket a second time.
  auto gate = std::make_shared<PrivilegedHelperSingleReplyGate>();
  // Copied so that the apply closure keeps the environment alive by itself, without needing the
  // manager when the daemon answers.
  auto environment = environment_.finderLayerEnvironment;
  auto begin = [proxy, bundleIdentifier, targetGenerationIdentifier, applicationPath](
                   Kind beginKind, std::function<void(std::optional<Ticket>, std::optional<platform::Error>)> handler) mutable {
    proxy.send(std::string(sel::beginApplicationFinderLayerMutation),
               {xpc::Value(bundleIdentifier), xpc::Value(targetGenerationIdentifier), xpc::Value(applicationPath),
                xpc::Value(rawText(beginKind))},
               [handler](xpc::Array values) {
                 if (auto error = replyError(values, 1)) return handler(std::nullopt, error);
                 std::optional<Ticket> ticket;
                 // A nil or absent slot 0 means that the daemon issued no ticket and is passed on
                 // as such. A slot that holds something undecodable is an error instead; treating
                 // the two alike would report success for a mutation that was never applied.
                 if (!values.empty() && !values[0].isNil()) {
                   if (const auto* object = values[0].asObject()) ticket = Ticket::decode(*object);
                   if (!ticket) {
                     return handler(std::nullopt, ApplicationFinderLayerMutationExecutor::ExecutionError::invalidTicket(
                                                      "the ticket could not be decoded")
                                                      .error());
                   }
                 }
                 handler(std::move(ticket), std::nullopt);
               });
  };
  auto confirm = [proxy](const Ticket& ticket, std::function<void(std::optional<platform::Error>)> handler) mutable {
    proxy.send(std::string(sel::confirmApplicationFinderLayerMutation), {xpc::Value(ticket.encode())},
               [handler](xpc::Array values) { handler(replyError(values, 0)); });
  };
  // Turns exceptions from the executor into a returned error. The call is made inside a daemon
  // reply, and the caller needs the failure as a value to choose between reporting it and starting
  // a rollback. A platform error keeps its domain and code, while any other standard exception
  // becomes code -1 with its message.
  auto apply = [environment, applicationURL, bundleIdentifier, targetGenerationIdentifier](
                   const Ticket& ticket, Kind applyKind) -> std::optional<platform::Error> {
    try {
      ApplicationFinderLayerMutationExecutor::execute(ticket, applyKind, applicationURL, bundleIdentifier,
                                                      targetGenerationIdentifier, *environment);
      return std::nullopt;
    } catch (const platform::ErrorException& failure) {
      return failure.error();
    } catch (const std::exception& failure) {
      return platform::Error{kExecutionErrorDomain, -1, {{platform::kLocalizedDescriptionKey, failure.what()}},
                             failure.what()};
    }
  };

  // The handler owns copies of the helpers, begin included, because this function has usually
  // returned by the time the daemon answers.
  begin(kind, [gate, report, kind, apply, confirm, begin](std::optional<Ticket> ticket,
                                                          std::optional<platform::Error> error) mutable {
    if (!gate->consume()) return;
    if (error) return void((*report)(error));
    // No ticket and no error counts as success: there is nothing to apply, and so nothing to
    // confirm.
    if (!ticket) return void((*report)(std::nullopt));
    const auto failure = apply(*ticket, kind);
    if (!failure) {
      // An error from confirm is reported as it stands. The rollback below belongs to a failed
      // apply only, so no abort is started from here, even for a mask.
      return confirm(*ticket, [report](std::optional<platform::Error> confirmError) { (*report)(confirmError); });
    }
    // Only a mask is rolled back. Other kinds, such as a restore, report the executor's error
    // unchanged and without the confirmed flag.
    if (kind != Kind::mask) return void((*report)(failure));
    // Copied out because the abort answer arrives after this handler has returned and its local
    // failure is gone.
    const platform::Error primary = *failure;
    // The abort round needs a gate of its own, since the first was used up by the answer to the
    // original begin.
    auto abortGate = std::make_shared<PrivilegedHelperSingleReplyGate>();
    begin(Kind::abort, [abortGate, report, primary, apply, confirm](std::optional<Ticket> abortTicket,
                                                                     std::optional<platform::Error> abortError) mutable {
      if (!abortGate->consume()) return;
      // If the daemon does not start the abort, nothing is known about the state left by the
      // failed mask, so the rollback counts as unconfirmed.
      if (abortError) return void((*report)(finderLayerRollbackUnconfirmedError(primary, *abortError)));
      // An abort without a ticket means there is nothing to undo, so the rollback is confirmed
      // with no further message. The caller still receives the primary failure, not success.
      if (!abortTicket) return void((*report)(finderLayerRollbackConfirmedError(primary)));
      // The undo itself is carried out in this process, like the mask was. If it fails, the abort
      // ticket is not confirmed.
      if (const auto rollback = apply(*abortTicket, Kind::abort)) {
        return void((*report)(finderLayerRollbackUnconfirmedError(primary, *rollback)));
      }
      // Undoing the change is not enough by itself: the flag is set only after the daemon has
      // accepted the confirmation. Otherwise both failures are combined in the unconfirmed error.
      confirm(*abortTicket, [report, primary](std::optional<platform::Error> confirmError) {
        if (confirmError) return void((*report)(finderLayerRollbackUnconfirmedError(primary, *confirmError)));
        (*report)(finderLayerRollbackConfirmedError(primary));
      });
    });
  });
}

void PrivilegedHelperManager::restore(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                                      const std::map<std::string, platform::Bytes>& expectedEntries,
                                      PrivilegedHelperRegistrationPolicy policy, Completion completion) {
  // Differs from the other restore by sending the expected entries along with the identifiers,
  // under a selector of its own. It takes no application and runs no Finder-layer step.
  performRequest(
      timing("restore(bundleIdentifier:targetGenerationIdentifier:expectedEntries:registrationPolicy:completion:)"), policy,
      errorReplyOperation(std::string(sel::restoreIconCacheEntriesExpecting),
                          {xpc::Value(bundleIdentifier), xpc::Value(targetGenerationIdentifier), entriesValue(expectedEntries)},
                          0),
      std::move(completion));
}

void PrivilegedHelperManager::retireDisjointLegacyTransaction(const std::string& bundleIdentifier,
                                                              const std::vector<std::string>& expectedLegacyEntryUUIDs,
                                                              const std::map<std::string, platform::Bytes>& currentEntries,
                                                              PrivilegedHelperRegistrationPolicy policy,
                                                              Completion completion) {
  // The arguments are matched by position: identifier, expected legacy UUIDs, current entries,
  // policy version. The UUIDs go in the caller's order, with duplicates kept.
  performRequest(timing("retireDisjointLegacyTransaction(bundleIdentifier:expectedLegacyEntryUUIDs:currentEntries:"
                        "registrationPolicy:completion:)"),
                 policy,
                 errorReplyOperation(std::string(sel::retireDisjointLegacyIconCacheTransaction),
                                     {xpc::Value(bundleIdentifier), textsValue(expectedLegacyEntryUUIDs),
                                      entriesValue(currentEntries), xpc::Value(kOwnershipSafetyPolicyVersion)},
                                     0),
                 std::move(completion));
}

void PrivilegedHelperManager::retireDisjointObsoleteManifestedTransactionAuthenticatingLiveStoredEntries(
    const std::string& bundleIdentifier, const std::vector<std::string>& expectedEntryUUIDs,
    const std::string& expectedTargetGenerationIdentifier, const std::map<std::string, platform::Bytes>& renderedEntries,
    PrivilegedHelperRegistrationPolicy policy, Completion completion) {
  // Sends one value more than the legacy retirement: the expected generation identifier stands
  // between the UUIDs and the entries. The order has to stay as the selector expects it, because
  // nothing in the message names the arguments.
  performRequest(
      timing("retireDisjointObsoleteManifestedTransactionAuthenticatingLiveStoredEntries(bundleIdentifier:"
             "expectedEntryUUIDs:expectedTargetGenerationIdentifier:renderedEntries:registrationPolicy:completion:)"),
      policy,
      errorReplyOperation(std::string(sel::retireDisjointObsoleteManifestedAuthenticating),
                          {xpc::Value(bundleIdentifier), textsValue(expectedEntryUUIDs),
                           xpc::Value(expectedTargetGenerationIdentifier), entriesValue(renderedEntries),
                           xpc::Value(kOwnershipSafetyPolicyVersion)},
                          0),
      std::move(completion));
}

}  // namespace quillet::systemicons
