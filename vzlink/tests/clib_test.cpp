#include <gtest/gtest.h>
TEST(Clib, Placeholder) {}
