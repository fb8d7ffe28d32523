/*
 * Checks that parseSyscallLine reads a number followed by eight hexadecimal arguments, with or
 * without a trailing newline, and returns nothing for any other shape of line.
 */
#include "kservices/execTarget.h"

#include <gtest/gtest.h>

namespace {

using vel::kservices::parseSyscallLine;

TEST(execTarget, readsTheSystemCallLineOrNothing) {
    const auto exec = parseSyscallLine("59 0x55d0c0a1b2c0 0x7ffd1 0x7ffd2 0x0 0x0 0x0 0x7ffd0000 0x7f00aa\n");
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->number, 59);
    EXPECT_EQ(exec->args[0], 0x55d0c0a1b2c0u);
    EXPECT_EQ(exec->args[2], 0x7ffd2u);
    // The arguments are kept as the unsigned values printed, so 0xffffff9c reads as -100 only
    // after the cast to int32_t.
    const auto at = parseSyscallLine("322 0xffffff9c 0x1000 0x2000 0x3000 0x1000 0x0 0x1 0x2");
    ASSERT_TRUE(at);
    EXPECT_EQ(static_cast<int32_t>(at->args[0]), -100);  // AT_FDCWD as the kernel prints it
    EXPECT_EQ(at->args[4], 0x1000u);
    // The lines turned away are a word, a negative number, an empty line, a number alone, too few
    // arguments, decimal arguments, a non-numeric number and a bare 0x.
    for (const char* bad : {"running", "-1 0x7ffd0000 0x7f00aa", "", "59", "59 0x1 0x2 0x3", "59 1 2 3 4 5 6",
                            "x 0x1 0x2 0x3 0x4 0x5 0x6", "59 0x 0x2 0x3 0x4 0x5 0x6"})
        EXPECT_FALSE(parseSyscallLine(bad)) << bad;
}

}  // namespace
