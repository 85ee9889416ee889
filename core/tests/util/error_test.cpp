/*
 * Checks that an error keeps its marker type while contexts and wrappers are put around it, and
 * that the text chain reads from the outermost context inwards. Small failing functions feed the
 * CVX_TRY macros, so their early return is tested as well.
 */
#include <gtest/gtest.h>

#include "util/error.h"

namespace corvexia {
namespace {

Result<int> fails_with_marker() { return fail(Error::make<PasswordNeeded>().context("opening x")); }

Result<int> passes_through() {
  // The macro returns from here with its context added, so the addition below is not reached.
  int v = CVX_TRY_CTX(fails_with_marker(), "reading {}", "a.zip");
  return v + 1;
}

TEST(Error, MarkerFoundThroughContextsButNotByText) {
  auto r = passes_through();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has<PasswordNeeded>());
  EXPECT_FALSE(r.error().has<WrongPassword>());
  EXPECT_EQ(r.error().chain(), "reading a.zip: opening x: this archive is password protected");

  Error lookalike = Error::msg("this archive is password protected").context("outer");
  EXPECT_FALSE(lookalike.has<PasswordNeeded>());
}

TEST(Error, DamagedShowsWrappedChainAndKeepsMarkersVisible) {
  Error inner = Error::msg("bad block").context("reading the index");
  // damaged() adds no text to the chain; has and debug are what show it.
  Error e = damaged(inner).context("opening a.7z");
  EXPECT_EQ(e.chain(), "opening a.7z: reading the index: bad block");
  EXPECT_TRUE(e.has<Damaged>());
  EXPECT_NE(e.debug().find("Damaged("), std::string::npos);

  Error wrapped_marker = damaged(Error::make<WrongPassword>());
  EXPECT_TRUE(wrapped_marker.has<WrongPassword>());
}

TEST(Error, UnsupportedShowsWrappedTextThenItsCauses) {
  Error e = unsupported(Error::os(95).context("method 99")).context("opening");
  EXPECT_TRUE(e.has<Unsupported>());
  EXPECT_FALSE(e.has<Damaged>());
  // rfind with position 0 is a prefix test; the system's text for code 95 differs between
  // platforms.
  EXPECT_EQ(e.chain().rfind("opening: method 99: ", 0), 0u);
  EXPECT_EQ(e.os_code(), 95);
}

Result<void> void_step(bool ok) {
  if (!ok) return fail("step failed");
  return {};
}

Result<int> uses_void(bool ok) {
  CVX_TRY(void_step(ok));
  return 7;
}

TEST(Error, TryWorksForVoidResults) {
  EXPECT_EQ(*uses_void(true), 7);
  EXPECT_EQ(uses_void(false).error().text(), "step failed");
}

}  // namespace
}  // namespace corvexia
