#pragma once
// The modal alerts of the Finder icon roads, behind an interface: the real dialog lives with the user
// interface; tests use a double. Alerts are warning-style.
#include <string>
#include <vector>

namespace quillet::finder {

struct AlertRequest {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;  // in the order they are added; the first is the default
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // Shows the alert modally and returns the index of the chosen button (0 for the first). Called on the main
  // thread only.
  virtual int runModal(const AlertRequest& request) = 0;
};

}  // namespace quillet::finder
