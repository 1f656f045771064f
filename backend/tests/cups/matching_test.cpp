/*
 * Tests matching an API printer record to local queue names: a case-insensitive exact name first,
 * then the share name, then a partial match. Also tests the filter that keeps only records whose
 * printing_choice is exactly "directPrint".
 */
#include <gtest/gtest.h>

#include "printing/matching.h"

namespace mirevale::printing {
namespace {

using nlohmann::json;

TEST(Matching, SuggestsByExactThenShareNameThenPartial) {
    struct Case {
        json api;
        std::vector<std::string> locals;
        std::string type;
        json suggested;
    };
    // A partial match takes the first local name in list order, not the closest one: "Bar"
    // suggests "Barcode Label". When the name is missing or not a string, the first local name is
    // suggested as a partial match.
    const std::vector<Case> cases = {
        {{{"name", "Kitchen"}}, {"Bar Kitchen 2", "KITCHEN"}, "exact", "KITCHEN"},
        {{{"name", "Front Desk"}, {"share_name", "POS80"}}, {"pos80", "Front Desk Printer"}, "share_name", "pos80"},
        {{{"name", "Kitchen Printer Main"}}, {"Kitchen"}, "partial", "Kitchen"},
        {{{"name", "Bar"}}, {"Barcode Label", "Bar Printer"}, "partial", "Barcode Label"},
        {{{"share_name", "X"}}, {"Laser", "Thermal"}, "partial", "Laser"},
        {json::object(), {}, "none", nullptr},
        {{{"name", 42}}, {"Laser"}, "partial", "Laser"},
        {{{"name", "Front"}, {"share_name", ""}}, {"Back"}, "none", nullptr},
        // An empty local name is contained in every name.
        {{{"name", "Office"}, {"share_name", ""}}, {"", "Office 2"}, "partial", ""},
        // Full Unicode lower-casing on both sides.
        {{{"name", "KÜCHE"}}, {"Bar", "küche"}, "exact", "küche"},
        {{{"name", "ΣΑΛΑ"}}, {"σαλα-2"}, "partial", "σαλα-2"},
    };
    for (const Case& c : cases) {
        const json match = match_api_printer(c.api, c.locals);
        const json expected = {{"allLocalOptions", c.locals},
                               {"apiPrinter", c.api},
                               {"matchType", c.type},
                               {"suggestedLocalPrinter", c.suggested}};
        EXPECT_EQ(match, expected) << c.api.dump();
        // Keys in byte order, the apiPrinter untouched.
        EXPECT_EQ(match.dump(), expected.dump());
    }
}

TEST(Matching, DirectPrintFilterKeepsOnlyExactDirectPrintObjects) {
    // The string comparison is case-sensitive. Booleans, records without the field and values that
    // are not objects are all dropped, and the kept records stay in their list order.
    const std::vector<json> list = {
        {{"name", "A"}, {"printing_choice", "directPrint"}, {"kot_details", {1, 2}}},
        {{"name", "B"}, {"printing_choice", "DirectPrint"}},
        {{"name", "C"}, {"printing_choice", "directprint"}},
        {{"name", "D"}},
        {{"name", "E"}, {"printing_choice", true}},
        5,
        "directPrint",
        nullptr,
        {{"name", "F"}, {"printing_choice", "directPrint"}},
    };
    const auto kept = filter_direct_print_printers(list);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], list[0]);
    EXPECT_EQ(kept[1], list[8]);
}

}  // namespace
}  // namespace mirevale::printing
