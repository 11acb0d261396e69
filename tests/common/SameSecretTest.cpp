/*
 * Checks that SameSecret compares the full length of both views, NUL bytes included, and is true
 * only when the lengths and every byte agree.
 */
#include "common/SameSecret.h"

#include <gtest/gtest.h>

namespace brivanta::common {
namespace {

TEST(SameSecretTest, SecretsAreEqualOnlyWhenWhole) {
    EXPECT_TRUE(SameSecret("", ""));
    EXPECT_TRUE(SameSecret(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
    EXPECT_FALSE(SameSecret(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
    EXPECT_FALSE(SameSecret("abc", "abd"));
    EXPECT_FALSE(SameSecret(std::string_view("abc\0", 4), "abc"));
    EXPECT_FALSE(SameSecret("", "a"));
}

}  // namespace
}  // namespace brivanta::common
