#include <stdlib.h>
#include <sys/prctl.h>

#include "app/QuilletApp.h"
#include "ui/QuilletScene.h"

int main(int argc, char** argv) {
  // Linux lets every process of the user trace this one or read its memory; the privileged daemon trusts what
  // this process sends, so nothing else may drive it (ptrace, /proc/<pid>/mem, core dumps).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Without a session bus (a start under xvfb-run, over ssh) the window system's accessibility bridge would start
  // one of its own: its bus thread forks dbus-launch from this threaded process, the bus daemon outlives the
  // application, and the main thread waits for it while the first window is built (for good when the forked child
  // stops on a lock another thread held at the fork). A bus this process starts carries no assistive technology,
  // so none is opened.
  if (const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS"); bus == nullptr || *bus == '\0')
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  quillet::ui::QuilletScene scene;
  return quillet::app::programMain(argc, argv, scene);
}
