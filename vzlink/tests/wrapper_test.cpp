#include <gtest/gtest.h>
TEST(Wrapper, Placeholder) {}
