/*
 * Describes the remote interface as data: which selectors exist, what slots their arguments and
 * replies have, and which classes each slot may decode to. makeHelperXPCInterface first adds the
 * methods, then attaches class sets to slots by selector and index, and last registers the
 * decoders of the two custom classes. The indexes in the second step refer to the slot lists of
 * the first, so a change to a method's arguments must be carried through both. Each call builds a
 * separate interface and shares nothing with earlier ones.
 */
#include "contract/HelperProtocol.h"

#include "contract/HelperWireRecords.h"

namespace quillet::contract {

namespace xpc = platform::xpc;

namespace {

std::string s(std::string_view v) { return std::string(v); }
xpc::Slot object(const char* declared) { return xpc::Slot::object(declared); }
xpc::Slot text() { return xpc::Slot::object("NSString"); }
xpc::Slot error() { return xpc::Slot::object("NSError"); }

}  // namespace

const std::array<std::string_view, 17>& quilletHelperProtocolSelectors() {
  using namespace selectors;
  // The array's size is part of its type: an eighteenth entry does not compile until the count is
  // raised, but removing one without lowering the count compiles and leaves an empty selector at
  // the end.
  static const std::array<std::string_view, 17> all{
      healthCheck,
      restartAfterPendingOperations,
      inspectIconCacheTransaction,
      inventoryIconCacheTransactions,
      reconcileConflictingIconDaemons,
      installIconCacheEntries,
      installIconCacheEntriesBatch,
      beginApplicationFinderLayerMutation,
      confirmApplicationFinderLayerMutation,
      prepareApplicationFinderLayer,
      abortApplicationFinderLayer,
      restoreIconCacheEntriesAndFinderLayer,
      restoreIconCacheEntries,
      restoreIconCacheEntriesExpecting,
      retireDisjointLegacyIconCacheTransaction,
      retireDisjointObsoleteManifestedIconCacheTransaction,
      retireDisjointObsoleteManifestedAuthenticating,
  };
  return all;
}

xpc::Interface makeHelperXPCInterface() {
  using namespace selectors;
  xpc::Interface i;
  const auto ticket = object(kTicketClassName);
  const auto integer = xpc::Slot::integer();

  // Each row gives the selector, its argument slots and its reply slots, and each reply list ends
  // with the error. The argument slots number one fewer than the selector's colons, since the last
  // colon belongs to the reply block: installIconCacheEntries has six colons and five arguments.
  i.addMethod({s(healthCheck), {}, {text(), error()}});
  i.addMethod({s(restartAfterPendingOperations), {}, {error()}});
  i.addMethod({s(inspectIconCacheTransaction), {text()}, {object("NSDictionary"), error()}});
  i.addMethod({s(inventoryIconCacheTransactions), {}, {object("NSArray"), error()}});
  i.addMethod({s(reconcileConflictingIconDaemons), {xpc::Slot::flag()}, {object("NSDictionary"), error()}});
  i.addMethod({s(installIconCacheEntries), {object("NSDictionary"), text(), text(), text(), integer}, {error()}});
  i.addMethod({s(installIconCacheEntriesBatch), {object("NSArray"), integer}, {object("NSArray"), error()}});
  i.addMethod({s(beginApplicationFinderLayerMutation), {text(), text(), text(), text()}, {ticket, error()}});
  i.addMethod({s(confirmApplicationFinderLayerMutation), {ticket}, {error()}});
  i.addMethod({s(prepareApplicationFinderLayer), {text(), text(), text()}, {error()}});
  i.addMethod({s(abortApplicationFinderLayer), {text(), text(), text()}, {error()}});
  i.addMethod({s(restoreIconCacheEntriesAndFinderLayer), {text(), text(), text()}, {error()}});
  i.addMethod({s(restoreIconCacheEntries), {text(), text()}, {error()}});
  i.addMethod({s(restoreIconCacheEntriesExpecting), {text(), text(), object("NSDictionary")}, {error()}});
  i.addMethod({s(retireDisjointLegacyIconCacheTransaction),
               {text(), object("NSArray"), object("NSDictionary"), integer},
               {error()}});
  i.addMethod({s(retireDisjointObsoleteManifestedIconCacheTransaction),
               {text(), object("NSArray"), text(), object("NSDictionary"), integer},
               {error()}});
  i.addMethod({s(retireDisjointObsoleteManifestedAuthenticating),
               {text(), object("NSArray"), text(), object("NSDictionary"), integer},
               {error()}});

  // A set names the slot's own class together with the classes nested inside it. The ticket's set,
  // for example, lists the ticket and the text, data and number classes of its fields, so a new
  // field of another class needs its class added here too.
  const xpc::ClassSet A{"NSDictionary", "NSString", "NSData"};
  const xpc::ClassSet B{"NSDictionary", "NSArray", "NSString", "NSNumber"};
  const xpc::ClassSet C{"NSString"};
  const xpc::ClassSet D{kTicketClassName, "NSString", "NSData", "NSNumber"};
  const xpc::ClassSet E{"NSString"};
  const xpc::ClassSet F{"NSArray", "NSDictionary", "NSString", "NSData"};
  const xpc::ClassSet G{"NSArray", "NSError", "NSNull", "NSDictionary", "NSString", "NSNumber", "NSData", "NSURL"};
  const xpc::ClassSet H{"NSArray", "NSString"};
  const xpc::ClassSet I{"NSArray", kInventoryItemClassName, "NSString", "NSNumber"};

  // The number is the slot's index, counted from 0 separately for arguments and replies, and the
  // last parameter selects the reply list. For installIconCacheEntriesBatch, index 0 with false is
  // the array of items sent, and index 0 with true is the array of results returned.
  i.setClasses(A, s(installIconCacheEntries), 0, false);
  i.setClasses(F, s(installIconCacheEntriesBatch), 0, false);
  i.setClasses(G, s(installIconCacheEntriesBatch), 0, true);
  for (std::size_t k = 0; k < 4; ++k) i.setClasses(C, s(beginApplicationFinderLayerMutation), k, false);
  i.setClasses(D, s(beginApplicationFinderLayerMutation), 0, true);
  i.setClasses(D, s(confirmApplicationFinderLayerMutation), 0, false);
  for (std::size_t k = 0; k < 3; ++k) i.setClasses(C, s(prepareApplicationFinderLayer), k, false);
  for (std::size_t k = 0; k < 3; ++k) i.setClasses(C, s(abortApplicationFinderLayer), k, false);
  i.setClasses(A, s(restoreIconCacheEntriesExpecting), 2, false);
  i.setClasses(H, s(retireDisjointLegacyIconCacheTransaction), 1, false);
  i.setClasses(A, s(retireDisjointLegacyIconCacheTransaction), 2, false);
  // Both selectors take the same argument list, so they share these rows. Their fifth argument, at
  // index 4, is a plain integer and gets no class set.
  for (auto selector : {retireDisjointObsoleteManifestedIconCacheTransaction, retireDisjointObsoleteManifestedAuthenticating}) {
    i.setClasses(C, s(selector), 0, false);
    i.setClasses(H, s(selector), 1, false);
    i.setClasses(C, s(selector), 2, false);
    i.setClasses(A, s(selector), 3, false);
  }
  i.setClasses(E, s(healthCheck), 0, true);
  i.setClasses(B, s(inspectIconCacheTransaction), 0, true);
  i.setClasses(I, s(inventoryIconCacheTransactions), 0, true);

  // The callback runs the record's full decode and keeps only whether it succeeded, so the value
  // rules count as well as the field classes: a ticket with a 31-byte nonce is reported as not
  // decodable. A receiver that wants the typed ticket has to call decode itself.
  i.registerSecureCodedClass(kTicketClassName, [](const xpc::Object& o) {
    return QuilletApplicationFinderLayerMutationTicket::decode(o).has_value();
  });
  i.registerSecureCodedClass(kInventoryItemClassName, [](const xpc::Object& o) {
    return QuilletHelperTransactionInventoryItem::decode(o).has_value();
  });
  return i;
}

}  // namespace quillet::contract
