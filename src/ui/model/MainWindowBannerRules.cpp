/*
 * Turns a snapshot of the window's state into plain row descriptions and banner texts; it keeps no
 * state, touches no widget and runs no action. mainWindowBannerRows tests its inputs one after
 * another and appends a row for each condition that holds, so the order of its blocks is the order
 * on screen. Small local builders fill the leading element and the buttons, and a button carries
 * just an action value for the caller to carry out. Counted texts go through one key table and one
 * placeholder replacer, while the theme, waiting and setup texts are joined directly.
 */
#include "ui/model/MainWindowBannerRules.h"

#include <algorithm>

namespace quillet::ui {

namespace {

constexpr const char* kWarningHex = "#E5C07B";
constexpr const char* kErrorHex = "#D94C4C";
constexpr const char* kSuccessHex = "#8FAF8B";

// The unused value and maximum get the struct's own defaults, 0 and 1, so the result compares
// equal to a leading element that had only its symbol and colour filled in.
WindowBannerLeading symbol(const char* name, const char* colorHex) {
  return {WindowBannerLeading::Kind::symbol, name, colorHex, 0, 1};
}
WindowBannerLeading spinner() { return {WindowBannerLeading::Kind::spinner, {}, {}, 0, 1}; }
// Both callers keep maximum at 1 or more: the restore row raises a smaller total, and the proof
// row shows a spinner instead.
WindowBannerLeading bar(double value, double maximum) {
  return {WindowBannerLeading::Kind::progressBar, {}, {}, value, maximum};
}

WindowBannerButton textButton(const char* title, std::string help, WindowBannerAction action) {
  return {WindowBannerButton::Style::text, title, std::move(help), action};
}
WindowBannerButton xmark(const char* help, WindowBannerAction action) {
  return {WindowBannerButton::Style::xmark, {}, help, action};
}

// Shared by the theme row and the separate proof row, so the check is cancelled by the same action
// wherever it is shown.
WindowBannerButton cancelCheck() {
  return textButton(kCancelCheckTitle, kCancelCheckHelp, WindowBannerAction::cancelOwnershipProof);
}

// The switch picks the leading element and the texts and merely notes whether a retry makes sense.
// The buttons follow after it, so Retry stands before the dismiss cross in the two states that
// offer both.
WindowBanner restoreAllRow(const RestoreAllBannerStatus& status, bool isRestoring) {
  using Kind = RestoreAllBannerStatus::Kind;
  WindowBanner row;
  row.kind = WindowBannerKind::restoreAllStatus;
  bool retry = false;
  switch (status.kind) {
    case Kind::preparing:
      row.leading = spinner();
      row.text = "Preparing restore…";
      break;
    case Kind::restoring:
      // The maximum is raised to 1, so a total of 0 draws an empty bar (0 of 1), while the text
      // below still shows the real numbers.
      row.leading =
          bar(static_cast<double>(status.completed), static_cast<double>(std::max<std::int64_t>(status.total, 1)));
      row.text = countedText(CountedText::restoring, {status.completed, status.total});
      break;
    case Kind::succeeded:
      row.leading = symbol("checkmark.circle.fill", kSuccessHex);
      // Success with a count of 0 means there was nothing to put back, which gets a sentence of
      // its own instead of "Restored 0 original icons".
      row.text = status.restored != 0 ? countedText(CountedText::restoredOriginals, {status.restored})
                                      : "All icons already use their originals";
      break;
    case Kind::partial:
      row.leading = symbol("exclamationmark.triangle.fill", kWarningHex);
      // The numbers must stand in the order of the key's placeholders: 5 restored and 2 failed
      // read "Restored 5 icons; 2 still need attention".
      row.text = countedText(CountedText::restoredPartially, {status.restored, status.failed});
      row.secondaryLine = status.message;
      retry = true;
      break;
    case Kind::failed:
      row.leading = symbol("xmark.circle.fill", kErrorHex);
      row.text = status.message;
      retry = true;
      break;
  }
  if (retry) row.buttons.push_back(textButton("Retry", {}, WindowBannerAction::openRestoreAllConfirmation));
  // isRestoring is a separate input and is not derived from the status, so the cross is missing
  // while it is set, whatever the status says.
  if (!isRestoring) row.buttons.push_back(xmark("Dismiss restore status", WindowBannerAction::dismissRestoreStatus));
  return row;
}

}  // namespace

// The switch has no default, so a compiler can warn about a new enumerator without a key; the
// empty text after it serves a value outside the enumeration.
const char* countedTextKey(CountedText text) {
  switch (text) {
    case CountedText::restoring:
      return "Restoring %lld of %lld…";
    case CountedText::restoredOriginals:
      return "Restored %lld original icons";
    case CountedText::restoredPartially:
      return "Restored %lld icons; %lld still need attention";
  }
  return "";
}

// Copies the text before each placeholder, then the number, and goes on searching behind the
// placeholder in format, so inserted digits are not searched again. "Restoring %lld of %lld…" with
// 3 and 12 becomes "Restoring 3 of 12…".
std::string formatLongLongPlaceholders(const std::string& format, const std::vector<std::int64_t>& numbers) {
  static constexpr std::string_view kPlaceholder = "%lld";
  std::string result;
  std::size_t next = 0;
  std::size_t position = 0;
  while (position < format.size()) {
    const std::size_t found = format.find(kPlaceholder, position);
    // With no placeholder or no number left, the rest is copied unchanged in one piece. A format
    // that ends in a replaced placeholder leaves through the loop condition instead.
    if (found == std::string::npos || next >= numbers.size()) {
      result.append(format, position, std::string::npos);
      break;
    }
    result.append(format, position, found - position);
    result += std::to_string(numbers[next++]);
    position = found + kPlaceholder.size();
  }
  return result;
}

std::string countedText(CountedText text, const std::vector<std::int64_t>& numbers) {
  // No translation table is shipped: the key is its own text.
  return formatLongLongPlaceholders(countedTextKey(text), numbers);
}

std::string themeProgressTitle(const mutations::ThemeApplicationPhase& phase,
                               const std::vector<library::RemoteTheme>& collections) {
  using Kind = mutations::ThemeApplicationPhase::Kind;
  if (phase.kind == Kind::restoring && !phase.collectionID) return "Removing theme…";
  std::optional<std::string> name;
  for (const library::RemoteTheme& theme : collections) {
    // A phase without an identifier matches no theme and so ends at the fallback title; of several
    // themes with the same id, the first gives the name.
    if (phase.collectionID && theme.id == *phase.collectionID) {
      name = theme.name;
      break;
    }
  }
  const char* verb = "";
  const char* fallback = "";
  // Each verb already holds the opening quotation mark; the closing one and the ellipsis are added
  // after the name, as in "Applying “Forest”…".
  switch (phase.kind) {
    case Kind::preparing:
      verb = "Preparing “";
      fallback = "Preparing theme…";
      break;
    case Kind::applying:
      verb = "Applying “";
      fallback = "Applying theme…";
      break;
    case Kind::restoring:
      verb = "Removing “";
      fallback = "Removing theme…";
      break;
  }
  if (!name) return fallback;
  return std::string(verb) + *name + "”…";
}

std::string storeWaitText(const std::vector<WaitedStore>& stores) {
  // This check must come first, because front() on an empty vector is undefined.
  if (stores.empty()) return {};
  const auto name = [](WaitedStore store) -> std::string {
    switch (store) {
      case WaitedStore::iconLibrary:
        return "the icon library";
      case WaitedStore::appearance:
        return "the icon records";
      case WaitedStore::categoryIcons:
        return "the category icons";
    }
    return {};
  };
  std::string text = "Waiting for " + name(stores.front());
  for (std::size_t index = 1; index < stores.size(); ++index) {
    // The separator depends on whether this is the last store: of three, index 1 gets ", " and
    // index 2 gets " and ".
    text += (index + 1 == stores.size() ? " and " : ", ") + name(stores[index]);
  }
  return text + "\u2026";
}

std::vector<WindowBanner> mainWindowBannerRows(const MainWindowBannerInputs& inputs) {
  std::vector<WindowBanner> rows;
  if (!inputs.waitingFor.empty()) {
    WindowBanner row;
    row.kind = WindowBannerKind::storeWait;
    row.leading = spinner();
    row.text = storeWaitText(inputs.waitingFor);
    rows.push_back(std::move(row));
  }
  if (inputs.libraryLoadError) {
    WindowBanner row;
    row.kind = WindowBannerKind::libraryFailure;
    row.leading = symbol("exclamationmark.triangle.fill", kWarningHex);
    row.text = kLibraryFailureText;
    row.secondaryLine = *inputs.libraryLoadError;
    row.buttons.push_back(textButton("Retry", {}, WindowBannerAction::reloadLibrary));
    rows.push_back(std::move(row));
  }
  if (inputs.loadError) {
    WindowBanner row;
    row.kind = WindowBannerKind::iconRecordFailure;
    row.leading = symbol("exclamationmark.triangle.fill", kWarningHex);
    row.text = kIconRecordFailureText;
    row.secondaryLine = *inputs.loadError;
    row.buttons.push_back(textButton("Retry", {}, WindowBannerAction::reloadAppearance));
    rows.push_back(std::move(row));
  }
  if (inputs.themePhase) {
    WindowBanner row;
    row.kind = WindowBannerKind::themeProgress;
    row.leading = spinner();
    row.text = themeProgressTitle(*inputs.themePhase, inputs.collections);
    // While a theme phase is set, a running ownership proof is folded into this row as its second
    // line and cancel button, and the separate proof row below is left out.
    if (inputs.proofStatus) {
      row.secondaryLine = inputs.proofStatus->progressText();
      row.buttons.push_back(cancelCheck());
    }
    rows.push_back(std::move(row));
  }
  // The proof gets its own row only without a theme phase and without a Restore All status; the
  // restore row does not mention the proof.
  if (!inputs.themePhase && !inputs.restoreAllStatus && inputs.proofStatus) {
    const auto& proof = *inputs.proofStatus;
    WindowBanner row;
    row.kind = WindowBannerKind::ownershipProof;
    // Below a total of 1 there is no fraction to draw, so a spinner stands in. Otherwise completed
    // is capped at the total: 7 of 5 draws a full bar, 5 of 5.
    row.leading = proof.total < 1 ? spinner()
                                  : bar(static_cast<double>(std::min(proof.completed, proof.total)),
                                        static_cast<double>(proof.total));
    row.text = proof.progressText();
    row.buttons.push_back(cancelCheck());
    rows.push_back(std::move(row));
  }
  // Other kinds of feedback give no row, and neither does a failure while the icon library is
  // showing.
  if (!inputs.showIconLibrary && inputs.feedback &&
      inputs.feedback->kind == mutations::IconActionController::Feedback::Kind::failed) {
    WindowBanner row;
    row.kind = WindowBannerKind::actionFeedback;
    row.leading = symbol("exclamationmark.circle.fill", kErrorHex);
    row.text = inputs.feedback->message;
    row.textLineLimit = 2;
    row.buttons.push_back(xmark("Dismiss", WindowBannerAction::dismissFeedback));
    rows.push_back(std::move(row));
  }
  if (inputs.restoreAllStatus) rows.push_back(restoreAllRow(*inputs.restoreAllStatus, inputs.isRestoring));
  return rows;
}

std::string setupGuideBannerMessage(systemicons::SetupGuidePolicy::BannerReason reason,
                                    const std::string& displayName) {
  using Reason = systemicons::SetupGuidePolicy::BannerReason;
  // "›" is U+203A, one space on each side.
  switch (reason) {
    case Reason::helperApproval:
      return "Turn on " + displayName + " in System Settings \u203A Login Items";
    case Reason::appManagement:
      return "Allow " + displayName + " in System Settings \u203A Privacy & Security \u203A App Management";
  }
  return {};
}

}  // namespace quillet::ui
