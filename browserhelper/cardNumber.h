#pragma once
// Card numbers in a page's text fields: the walk over the document's
// "input" elements that yields the values of the fields a card number is
// typed into (type "text", "tel" or "number"), the
// search for the first value that is a card number, and the Luhn check.
// The DevTools side reports the elements; this part only judges them.
#include <cstddef>
#include <vector>

#include "foundation/WideString.h"

namespace vel::bho {

inline constexpr size_t kInputTextCapacity = 4096;
inline constexpr size_t kCardDigitsCapacity = 20;

// One element of the document's "input" collection, as reported.
struct inputElement {
    bool isInput = true;  // false: an element that is no input element
    wstr type = u"text";  // compared exactly: "Text" is not "text"
    wstr value;
    bool readable = true;  // false: its value could not be read
};

// Where the values of a document's text fields come from, one at a time.
class textInputSource {
public:
    virtual ~textInputSource() = default;
    virtual bool firstTextInput(wstr& buffer, size_t capacity = kInputTextCapacity) = 0;
    virtual bool nextTextInput(wstr& buffer, size_t capacity = kInputTextCapacity) = 0;
};

// Walks the elements; yields the readable values of inputs of type "text",
// "tel" or "number", each cut to capacity - 1 units. Checkout pages take
// card numbers in tel and number fields as often as in text fields.
class textInputWalk : public textInputSource {
public:
    explicit textInputWalk(std::vector<inputElement> elements) : elements_(std::move(elements)) {}
    bool firstTextInput(wstr& buffer, size_t capacity = kInputTextCapacity) override;
    bool nextTextInput(wstr& buffer, size_t capacity = kInputTextCapacity) override;

private:
    std::vector<inputElement> elements_;
    size_t index_ = 0;
};

// True for 13 to 19 decimal digits that pass the Luhn check.
bool isLuhnValid(wstr_view digits);
// The digits of the first value that is a card number: no letter, and 13 to
// 19 digits once every other character is dropped, passing the Luhn check.
bool findCardNumber(textInputSource& walk, wstr& digitsOut);

}  // namespace vel::bho
