/*
 * Starts and counts detached worker threads and lets them run closures on the UI thread through
 * one lock-guarded object, between start_posting and stop_posting.
 */
#include "jobs/threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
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

std::atomic<size_t> live{0};

}  // namespace

Result<void> start_worker(std::function<void()> body) {
  // Counted before the thread exists, so a quick worker cannot take the count below zero; a failed
  // start takes it back.
  live.fetch_add(1);
  auto started = platform::start_detached_thread(kWorkerStack, [body = std::move(body)] {
    // An exception leaving the thread's function would terminate the process, and the count would
    // not drop.
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "corvexia-gui: a worker thread failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "corvexia-gui: a worker thread failed\n");
    }
    live.fetch_sub(1);
  });
  if (!started) live.fetch_sub(1);
  return started;
}

size_t live_workers() { return live.load(); }

int leave_ui_thread(int exit_code) {
  stop_posting();
  if (live_workers() > 0) {
    std::fflush(stdout);
    // _Exit skips static destructors, which running workers could collide with, but it does not
    // flush the streams either.
    std::fflush(stderr);
    std::_Exit(exit_code);
  }
  return exit_code;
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
  // Held through the call so that stop_posting cannot delete the object meanwhile. The queued
  // connection never runs the closure inside this lock.
  std::lock_guard guard(poster_lock);
  if (poster == nullptr || QCoreApplication::instance() == nullptr) return PostResult::NoEventLoop;
  QMetaObject::invokeMethod(poster, std::move(closure), Qt::QueuedConnection);
  return PostResult::Posted;
}

void quit_event_loop() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::quit();
}

}  // namespace corvexia::gui
