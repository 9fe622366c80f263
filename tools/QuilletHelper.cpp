// QuilletHelper: the privileged daemon, started as root by the service manager (or systemd) from
// Quillet.app/Contents/Library/HelperTools/QuilletHelper.
#include <malloc.h>

#include "helper/daemon/DaemonEntry.h"

int main() {
  // Installs move store units of up to 16 MiB through several buffers each. With glibc's default every such
  // buffer is a fresh mapping whose pages fault in anew; kept on the heap, the same memory is reused, which
  // halves the CPU time of a large install. Freed memory above 64 MiB at the top of the heap is still returned.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  return quillet::helper::daemon::runHelperDaemon();
}
