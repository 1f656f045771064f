#include "support/environment_block.h"

#include <algorithm>
#include <string_view>

namespace mirevale::process {
namespace {

wchar_t folded(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// The name of an entry: up to its first '=' after the first character.
std::wstring_view name_of(std::wstring_view entry) {
    const std::size_t equals = entry.find(L'=', 1);
    return entry.substr(0, equals == std::wstring_view::npos ? entry.size() : equals);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return folded(x) == folded(y); });
}

bool name_before(std::wstring_view a, std::wstring_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](wchar_t x, wchar_t y) { return folded(x) < folded(y); });
}

}  // namespace

std::wstring environment_block(std::vector<std::wstring> inherited,
                               const std::vector<std::pair<std::wstring, std::wstring>>& additions) {
    for (const auto& [name, value] : additions) {
        std::erase_if(inherited, [&](const std::wstring& entry) { return same_name(name_of(entry), name); });
        inherited.push_back(name + L"=" + value);
    }
    std::stable_sort(inherited.begin(), inherited.end(),
                     [](const std::wstring& a, const std::wstring& b) { return name_before(name_of(a), name_of(b)); });
    std::wstring block;
    for (const auto& entry : inherited) {
        block += entry;
        block += L'\0';
    }
    if (inherited.empty()) block += L'\0';
    block += L'\0';
    return block;
}

}  // namespace mirevale::process
