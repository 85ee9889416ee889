/*
 * Runs bodies on detached threads and hands closures to the UI thread through one QObject,
 * `poster`. post_to_ui queues a call on that object, so start_posting has to run first, and on the
 * UI thread, since a QObject belongs to the thread that makes it. The functions that touch
 * `poster` share poster_lock.
 */
#include "threads.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include "platform/platform.h"

namespace corvexia::gui {
namespace {

std::mutex poster_lock;
// Lives on the UI thread; queued calls on it run there in the order they were posted.
QObject* poster = nullptr;

}  // namespace

Result<void> start_worker(std::function<void()> body) {
  return platform::start_detached_thread(kWorkerStack, [body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "corvexia-gui: a worker thread failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "corvexia-gui: a worker thread failed\n");
    }
  });
}

void start_posting() {
  std::lock_guard guard(poster_lock);
  if (poster == nullptr) poster = new QObject();
}

void stop_posting() {
  std::lock_guard guard(poster_lock);
  delete poster;
  poster = nullptr;
}

PostResult post_to_ui(std::function<void()> closure) {
  // The lock is held until the call is queued, so stop_posting cannot delete the object between
  // the test and its use.
  std::lock_guard guard(poster_lock);
  if (poster == nullptr || QCoreApplication::instance() == nullptr) return PostResult::NoEventLoop;
  QMetaObject::invokeMethod(poster, std::move(closure), Qt::QueuedConnection);
  return PostResult::Posted;
}

void quit_event_loop() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::quit();
}

}  // namespace corvexia::gui
