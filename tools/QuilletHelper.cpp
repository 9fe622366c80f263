// QuilletHelper: the privileged daemon, started as root by the service manager (or systemd) from
// Quillet.app/Contents/Library/HelperTools/QuilletHelper.
#include "helper/daemon/DaemonEntry.h"

int main() { return quillet::helper::daemon::runHelperDaemon(); }
