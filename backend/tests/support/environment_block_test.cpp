// The Windows child's environment block, built the same way on every
// platform: variables set on top without regard to case, sorted by name as
// Windows keeps them, NUL-separated and NUL-ended.
#include "support/environment_block.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace mirevale::process {
namespace {

using Additions = std::vector<std::pair<std::wstring, std::wstring>>;

// The block with each NUL shown as '|', for a readable comparison (no entry
// here holds a '|').
std::wstring lines(const std::wstring& block) {
    std::wstring out;
    for (const wchar_t c : block) out += c == L'\0' ? L'|' : c;
    return out;
}

TEST(EnvironmentBlock, SortedByNameWithoutCaseWithAdditionsOnTop) {
    struct Case {
        const char* what;
        std::vector<std::wstring> inherited;
        Additions additions;
        std::wstring expected;
    };
    const Case cases[] = {
        {"nothing at all", {}, {}, std::wstring(L"\0\0", 2)},
        {"sorted as upper case: '=' before letters, '_' after them",
         {L"b=1", L"_x=3", L"Path=p", L"A=2", L"=C:=C:\\w"},
         {},
         L"=C:=C:\\w|A=2|b=1|Path=p|_x=3||"},
        // By name, not by the whole entry: "A" before "A0" though '=' > '0'.
        {"a name before a longer one it begins", {L"A0=1", L"A=2"}, {}, L"A=2|A0=1||"},
        {"an addition replaces a name in another case",
         {L"Path=old", L"TEMP=t"},
         {{L"PATH", L"new"}},
         L"PATH=new|TEMP=t||"},
        {"the last of two additions of one name wins", {}, {{L"x", L"1"}, {L"X", L"2"}}, L"X=2||"},
        {"an addition takes its sorted place", {L"A=1", L"C=3"}, {{L"b", L"Küche €"}}, L"A=1|b=Küche €|C=3||"},
        {"a value may hold '='", {L"K=a=b"}, {}, L"K=a=b||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lines(environment_block(c.inherited, c.additions)), lines(c.expected));
    }
}

}  // namespace
}  // namespace mirevale::process
