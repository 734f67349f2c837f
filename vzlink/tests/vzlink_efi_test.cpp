#include <gtest/gtest.h>
TEST(Efi, Placeholder) {}
