// Card numbers in text fields: the Luhn check and the walk over a page's inputs.
#include <gtest/gtest.h>

#include "browserhelper/cardNumber.h"
#include "browserhelper/fieldReport.h"

namespace vel::bho {
namespace {

// The rows pin both parts of the check: the length must be 13 to 19 digits, and the Luhn sum must
// end in zero. For 4111111111111111, doubling every second digit from the right gives 8 for the
// leading 4 and 2 for each of the seven other doubled ones. That is 8 + 14, plus 8 for the
// undoubled ones, making 30, so it passes; ending in 2 makes 31 and fails. A letter or an empty
// string fails.
TEST(CardNumberTest, LuhnCheck) {
    static const struct {
        const char16_t* digits;
        bool valid;
    } rows[] = {
        {u"4111111111111111", true},                                        // 16 digits
        {u"4111111111111112", false},                                       // one digit changed
        {u"378282246310005", true},                                         // 15 digits
        {u"4222222222222", true},                                           // 13 digits
        {u"6011000990139424", true},      {u"4111111111111111000", false},  // 19 digits, failing
        {u"4000000000000000006", true},                                     // 19 digits, passing
        {u"411111111111", false},                                           // 12 digits
        {u"41111111111111111111", false},                                   // 20 digits
        {u"41111111111111a1", false},     {u"", false},
    };
    // The UTF-8 form of the digits names the failing row in the message.
    for (const auto& row : rows) EXPECT_EQ(isLuhnValid(row.digits), row.valid) << toUtf8(row.digits);
}

TEST(CardNumberTest, FirstCardNumberInTextTelAndNumberFieldsOnly) {
    // As the cases below vary them, the four fields are whether the element is an input, its type,
    // its value and whether the value could be read; this helper makes a readable text input.
    auto text = [](const char16_t* value) { return inputElement{true, u"text", value, true}; };
    // Spaces, dashes and dots between digit groups are dropped, but any other character, even one
    // accented letter, makes the field fail. Only the types text, tel and number are read,
    // compared case-sensitively, and the first passing field in page order wins.
    static const struct {
        const char* name;
        std::vector<inputElement> elements;
        const char16_t* found;  // nullptr: none
    } cases[] = {
        {"groups with spaces", {text(u"4111 1111 1111 1111")}, u"4111111111111111"},
        {"groups with dashes and dots", {text(u"4111-1111.1111-1111")}, u"4111111111111111"},
        {"one digit changed", {text(u"4111 1111 1111 1112")}, nullptr},
        {"a name after the number", {text(u"4111111111111111 Smith")}, nullptr},
        {"an accented letter", {text(u"4111111111111111\u00e9")}, nullptr},
        {"12 digits", {text(u"4222 2222 2222")}, nullptr},
        {"20 digits", {text(u"4111 1111 1111 1111 0000")}, nullptr},
        {"a password field", {{true, u"password", u"4111111111111111", true}}, nullptr},
        {"a hidden field", {{true, u"hidden", u"4111111111111111", true}}, nullptr},
        {"a tel field", {{true, u"tel", u"4111 1111 1111 1111", true}}, u"4111111111111111"},
        {"a number field", {{true, u"number", u"4111111111111111", true}}, u"4111111111111111"},
        {"an email field", {{true, u"email", u"4111111111111111", true}}, nullptr},
        {"type compared exactly", {{true, u"Text", u"4111111111111111", true}}, nullptr},
        {"not an input element", {{false, u"text", u"4111111111111111", true}}, nullptr},
        {"an unreadable value is skipped",
         {{true, u"text", u"4111111111111111", false}, text(u"378282246310005")},
         u"378282246310005"},
        {"the first of two",
         {text(u"name"), text(u"6011000990139424"), text(u"4111111111111111")},
         u"6011000990139424"},
        {"no fields", {}, nullptr},
    };
    for (const auto& c : cases) {
        textInputWalk walk(c.elements);
        wstr digits;
        const bool found = findCardNumber(walk, digits);
        EXPECT_EQ(found, c.found != nullptr) << c.name;
        // Comparing the digits only when both sides found a number keeps one fault from being
        // reported twice.
        if (c.found && found) {
            EXPECT_EQ(digits, c.found) << c.name;
        }
    }
}

TEST(CardNumberTest, WalkCutsValuesToTheBuffer) {
    // A 5000-digit value comes back cut to kInputTextCapacity - 1 units. The checkbox after it is
    // not a text input, so the walk ends after one field.
    textInputWalk walk({{true, u"text", wstr(5000, u'1'), true}, {true, u"checkbox", u"x", true}});
    wstr value;
    ASSERT_TRUE(walk.firstTextInput(value));
    EXPECT_EQ(value.size(), kInputTextCapacity - 1);
    EXPECT_FALSE(walk.nextTextInput(value));
}

// What a page's binding sends is the page's own text.
TEST(CardNumberTest, FieldReportsOfAnyOtherShapeReadAsNothing) {
    // A report is a JSON object with an optional string "t" for the title and an "f" array of
    // strings. A missing or non-array "f", a non-string entry, too many entries, or a value of
    // kMaxFieldReportBytes bytes makes the whole report fail.
    auto ok = parseFieldReport(R"({"t":"Pay","f":["4111 1111 1111 1111","12"]})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->title, u"Pay");
    EXPECT_EQ(ok->values, (std::vector<wstr>{u"4111 1111 1111 1111", u"12"}));
    std::string tooMany = "{\"f\":[";
    // i runs from 0 to kMaxReportedFields inclusive, one entry over the limit; the comma goes
    // before every entry but the first.
    for (size_t i = 0; i <= kMaxReportedFields; ++i) tooMany += std::string(i ? "," : "") + "\"1\"";
    tooMany += "]}";
    for (const std::string& bad : {std::string("not json"), std::string("[]"), std::string(R"({"t":"x"})"),
                                   std::string(R"({"f":[1]})"), std::string(R"({"f":"4111111111111111"})"), tooMany,
                                   "{\"f\":[\"" + std::string(kMaxFieldReportBytes, '1') + "\"]}"})
        EXPECT_FALSE(parseFieldReport(bad)) << bad.substr(0, 40);
    // A 10000-character value inside an otherwise valid report is not refused; it is cut to
    // kInputTextCapacity - 1 units, as the walk cuts values above.
    auto longValue = parseFieldReport("{\"f\":[\"" + std::string(10000, '1') + "\"]}");
    ASSERT_TRUE(longValue);
    EXPECT_EQ(longValue->values[0].size(), kInputTextCapacity - 1);
}

}  // namespace
}  // namespace vel::bho
