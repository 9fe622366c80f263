/*
 * Runs the application on a scene that outlives the programMain call.
 */
#include "app/QuilletApp.h"
#include "ui/QuilletScene.h"

int main(int argc, char** argv) {
  quillet::ui::QuilletScene scene;
  return quillet::app::programMain(argc, argv, scene);
}
