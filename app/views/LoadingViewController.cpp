/*
 * Loads the loading interface and then starts its progress ring spinning, set to hide once it
 * stops.
 */
#include "app/views/LoadingViewController.h"

namespace Vexelworks {

LoadingViewController::LoadingViewController() : ViewController(nibName) {}

void LoadingViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  if (progressView == nullptr) return;
  progressView->setHidesWhenStopped(true);
  progressView->startAnimating(true);
}

}  // namespace Vexelworks
