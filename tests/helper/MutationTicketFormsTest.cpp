// The mutation ticket the daemon hands out (a keyed archive) and the receipt it keeps of it (a JSON record) are one
// record listed once: copying either form into the other by that list carries every field across, and the receipt's
// JSON and the ticket's archive name the same keys.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract/HelperWireRecords.h"
#include "helper/finderlayer/FinderLayerRecord.h"
#include "platform/Bytes.h"

namespace quillet::helper::test {
namespace {

using Ticket = contract::QuilletApplicationFinderLayerMutationTicket;

// Every field different from its default and from each other field.
ApplicationFinderLayerMutationTicketPayload distinctPayload(ApplicationFinderLayerMutationKind kind) {
  // The byte fields are all 32 long and differ only in their fill value, so a nonce swapped with
  // either Finder info shows up as a wrong value and not as a wrong size.
  ApplicationFinderLayerMutationTicketPayload p;
  p.operationKind = kind;
  p.nonce = platform::Bytes(32, 1);
  p.bundleIdentifier = "com.example.Editor";
  p.targetGenerationIdentifier = std::string(64, 'b');
  p.applicationPath = "/Applications/Editor.app";
  // Needs all 64 bits, so passing it through a 32-bit type would change it.
  p.deviceID = 0xfedcba9876543210ULL;
  p.inode = 3;
  // Negative, so that a lost sign is noticed.
  p.birthTimeSeconds = -4;
  p.birthTimeNanoseconds = 5;
  p.expectedFinderInfo = platform::Bytes(32, 6);
  p.desiredFinderInfo = platform::Bytes(32, 7);
  return p;
}

TEST(MutationTicketForms, EachFormCopiesIntoTheOtherFieldByField) {
  for (const auto kind : {ApplicationFinderLayerMutationKind::mask, ApplicationFinderLayerMutationKind::abort,
                          ApplicationFinderLayerMutationKind::restore}) {
    const auto payload = distinctPayload(kind);
    Ticket ticket;
    // The destination comes first and the source second. The callback handles the operation kind,
    // the one field whose type differs: an enum in the payload, text in the ticket.
    contract::copyMutationTicketFields(ticket, payload, [](ApplicationFinderLayerMutationKind k, std::string& text) {
      text = std::string(rawValue(k));
    });
    EXPECT_EQ(ticket.operationKind, rawValue(kind));
    EXPECT_EQ(ticket.nonce, payload.nonce);
    EXPECT_EQ(ticket.bundleIdentifier, payload.bundleIdentifier);
    EXPECT_EQ(ticket.targetGenerationIdentifier, payload.targetGenerationIdentifier);
    EXPECT_EQ(ticket.applicationPath, payload.applicationPath);
    EXPECT_EQ(ticket.deviceID, payload.deviceID);
    EXPECT_EQ(ticket.inode, payload.inode);
    EXPECT_EQ(ticket.birthTimeSeconds, payload.birthTimeSeconds);
    EXPECT_EQ(ticket.birthTimeNanoseconds, payload.birthTimeNanoseconds);
    EXPECT_EQ(ticket.expectedFinderInfo, payload.expectedFinderInfo);
    EXPECT_EQ(ticket.desiredFinderInfo, payload.desiredFinderInfo);
    // Checks only that the ticket's own archive is accepted by decode; the decoded values are not
    // compared.
    ASSERT_TRUE(Ticket::decode(ticket.encode()));

    ApplicationFinderLayerMutationTicketPayload back;
    contract::copyMutationTicketFields(back, ticket,
                                       [](const std::string& text, ApplicationFinderLayerMutationKind& k) {
                                         // Dereferencing without a check relies on the text having
                                         // come from rawValue above; unknown text would have no
                                         // kind to yield.
                                         k = *mutationKindFromRaw(text);
                                       });
    // Starts from a default payload, so a field skipped on the way back keeps its default and
    // breaks the equality.
    EXPECT_EQ(back, payload);
  }
}

TEST(MutationTicketForms, TheReceiptAndTheArchiveNameTheSameKeys) {
  const auto payload = distinctPayload(ApplicationFinderLayerMutationKind::abort);
  const platform::Bytes receipt = encodeFinderMutationReceipt(payload);
  const nlohmann::json document = nlohmann::json::parse(receipt.begin(), receipt.end());
  std::set<std::string> receiptKeys;
  // Gathers names only, in a set, so neither the values nor the order in which each form lists its
  // keys affects the comparison.
  for (const auto& [key, value] : document.items()) receiptKeys.insert(key);
  Ticket ticket;
  contract::copyMutationTicketFields(ticket, payload, [](ApplicationFinderLayerMutationKind k, std::string& text) {
    text = std::string(rawValue(k));
  });
  const platform::xpc::Object archive = ticket.encode();
  std::set<std::string> archiveKeys;
  for (const auto& [key, value] : archive.fields) archiveKeys.insert(key);
  // Eleven is the number of fields distinctPayload sets. Without this count, a key missing from
  // both forms would go unnoticed, because the two sets would still be equal.
  EXPECT_EQ(archiveKeys.size(), 11u);
  EXPECT_EQ(receiptKeys, archiveKeys);
}

}  // namespace
}  // namespace quillet::helper::test
