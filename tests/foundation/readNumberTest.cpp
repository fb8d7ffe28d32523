#include "foundation/readNumber.h"

#include <gtest/gtest.h>

namespace vel {
namespace {

TEST(readNumber, readsFromTheLastCharacterBackwards) {
    const struct {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"4096", 4096},
        {"-7", -7},
        {"ab12", 12},
        {"12a", 0},
        {"", 0},
        {"abc", 0},
        {"+5", 5},
        {"2097153", 2097153},
        // Hexadecimal only when the third character is 'x'.
        {"-0x1F", 31},
        {"+0xff", 255},
        {"12x1a", 26},
        {"1fx", 0},
        {"0x1F", 0},
        {"0x12", 12},
        {"12f", 0},
        {"-0X1F", 0},
        {"-2147483648", INT32_MIN},
        {"2147483647", INT32_MAX},
        // '+' and '-' still advance the place value.
        {"1+5", 105},
        {"1-5", 95},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readNumber(std::string_view(c.text)), c.expected) << c.text;
        EXPECT_EQ(readNumber(widen(c.text)), c.expected) << c.text;
    }
}

TEST(readNumber, overlongDigitRunsWrapInsteadOfOverflowing) {
    const std::string digits(5000, '9');
    (void)readNumber(digits);  // defined under UBSan; the value is modulo 2^32
    EXPECT_EQ(readNumber(std::string("00x") + std::string(20, 'f')), -1);
}

TEST(readNumber, wideUnitsAboveLatin1AreNotDigits) {
    // U+0131 has '1' (0x31) as its low byte; it must end the scan, not count.
    EXPECT_EQ(readNumber(wstr(u"\u01312")), 2);
}

}  // namespace
}  // namespace vel
