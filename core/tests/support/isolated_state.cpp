// Every test runs with its own XDG_STATE_HOME, XDG_CONFIG_HOME and HOME, in a folder made for
// it and removed after it, so that no test (nor a program it starts) reads or writes the state
// and settings of the user who runs the suite. A test may still set these variables itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvexia::testing {
namespace {

class IsolatedState final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    home_ = std::make_unique<ScratchDir>();
    for (const char* sub : {"state", "config", "home"}) std::filesystem::create_directories(*home_ / sub);
    state_.emplace("XDG_STATE_HOME", (*home_ / "state").c_str());
    config_.emplace("XDG_CONFIG_HOME", (*home_ / "config").c_str());
    user_home_.emplace("HOME", (*home_ / "home").c_str());
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    user_home_.reset();
    config_.reset();
    state_.reset();
    home_.reset();
  }

 private:
  std::unique_ptr<ScratchDir> home_;
  std::optional<ScopedEnv> state_;
  std::optional<ScopedEnv> config_;
  std::optional<ScopedEnv> user_home_;
};

// Registered before main runs, so it wraps every test of the program.
[[maybe_unused]] const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new IsolatedState);
  return true;
}();

}  // namespace
}  // namespace corvexia::testing
