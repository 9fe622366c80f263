/*
 * Funnels the flag setters through one compare-and-store helper and hands intents to listeners by
 * signal, keeping the latest showLocalLibrary intent.
 */
#include "app/AppModel.h"

namespace quillet::app {

AppModel::AppModel(QObject* parent) : QObject(parent) {}

void AppModel::update(bool AppModelFlags::*flag, bool value) {
  // Returning before the emit means that a listener which sets the same value again does not start
  // another round of signals.
  if (flags_.*flag == value) return;
  flags_.*flag = value;
  emit flagsChanged();
}

void AppModel::setCanGoBack(bool value) { update(&AppModelFlags::canGoBack, value); }
void AppModel::setCanGoForward(bool value) { update(&AppModelFlags::canGoForward, value); }
void AppModel::setIconPanelVisible(bool value) { update(&AppModelFlags::isIconPanelVisible, value); }
void AppModel::setCanUseIconPanel(bool value) { update(&AppModelFlags::canUseIconPanel, value); }
void AppModel::setCanRestoreAllIcons(bool value) { update(&AppModelFlags::canRestoreAllIcons, value); }
void AppModel::setRestoringAllIcons(bool value) { update(&AppModelFlags::isRestoringAllIcons, value); }

void AppModel::send(const Intent& intent) {
  // Stored before the emit, so a listener that reads lastLocalImport() while handling the signal
  // already sees this intent.
  if (intent.kind == Intent::Kind::showLocalLibrary) lastLocalImport_ = intent;
  emit intentSent(intent);
}

}  // namespace quillet::app
