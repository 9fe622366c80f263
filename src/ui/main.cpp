#include <sys/prctl.h>

#include "app/QuilletApp.h"
#include "ui/QuilletScene.h"

int main(int argc, char** argv) {
  // Linux lets every process of the user trace this one or read its memory; the privileged daemon trusts what
  // this process sends, so nothing else may drive it (ptrace, /proc/<pid>/mem, core dumps).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  quillet::ui::QuilletScene scene;
  return quillet::app::programMain(argc, argv, scene);
}
