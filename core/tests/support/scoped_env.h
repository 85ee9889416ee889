// Sets or clears an environment variable for the lifetime of the object, then puts back what
// was there.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace corvexia::testing {

class ScopedEnv {
 public:
  // value nullptr clears the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets the process's time zone (TZ) for the lifetime of the object, then puts back what was there.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) : tz_("TZ", tz) { ::tzset(); }

 private:
  struct Reread {
    ~Reread() { ::tzset(); }
  };
  Reread reread_;  // destroyed after tz_, so it reads the zone tz_ put back
  ScopedEnv tz_;
};

}  // namespace corvexia::testing
