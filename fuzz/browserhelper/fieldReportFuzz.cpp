// A page's report of its text fields: parsed, then searched for a card
// number as a held navigation would be.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "browserhelper/cardNumber.h"
#include "browserhelper/fieldReport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto report = vel::bho::parseFieldReport(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!report) return 0;
    std::vector<vel::bho::inputElement> elements;
    for (auto& value : report->values) elements.push_back({true, u"text", value, true});
    vel::bho::textInputWalk walk(std::move(elements));
    vel::wstr digits;
    vel::bho::findCardNumber(walk, digits);
    return 0;
}
