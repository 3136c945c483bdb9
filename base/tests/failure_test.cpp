#include "quillmere/base/failure.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace quillmere::base {
namespace {

enum class SaveKind : std::uint8_t { Lock, Save };
using SaveError = KindError<SaveKind, SaveKind::Save>;

static_assert(ErrorValue<SaveError>);

// An error built without a kind takes the one its type names, not the first enumerator.
TEST(KindError, DefaultKindAndTextFollowTheErrorType) {
  const SaveError unnamed{};
  EXPECT_EQ(unnamed.kind, SaveKind::Save);
  EXPECT_EQ(KindError<SaveKind>{}.kind, SaveKind::Lock);

  const SaveError locked{SaveKind::Lock, "the lock is poisoned"};
  EXPECT_EQ(error_text(locked), "the lock is poisoned");
  EXPECT_EQ(locked.text(), "the lock is poisoned");
  EXPECT_NE(locked, (SaveError{SaveKind::Save, "the lock is poisoned"}));
  EXPECT_EQ(locked, (SaveError{SaveKind::Lock, "the lock is poisoned"}));
}

}  // namespace
}  // namespace quillmere::base
