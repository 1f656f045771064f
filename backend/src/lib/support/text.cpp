#include "support/text.h"

#include <QChar>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace mirevale::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of UTF-8 decoding at `i`. A valid sequence gives its code point and
// length; an invalid one gives kInvalid and the length of its maximal invalid
// subpart (the longest prefix of a well-formed sequence, at least one byte), as
// the Unicode standard recommends for replacement ("U+FFFD Substitution of
// Maximal Subparts", the rule of WHATWG and of Rust's from_utf8_lossy).
constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Step {
    char32_t cp;
    std::size_t len;
};

Step decode_at(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1};

    std::size_t need;                    // continuation bytes
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {kInvalid, 1};  // 80..C1, F5..FF never start a sequence
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) return {kInvalid, k};
        const unsigned char b = byte(i + k);
        const unsigned char min = (k == 1) ? lo : 0x80;
        const unsigned char max = (k == 1) ? hi : 0xBF;
        if (b < min || b > max) return {kInvalid, k};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, k};
}

// Code points of the text, invalid subparts as U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Step st = decode_at(s, i);
        out.push_back(st.cp == kInvalid ? kReplacement : st.cp);
        i += st.len;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Case_Ignorable (DerivedCoreProperties): Mn, Me, Cf, Lm, Sk, and the Word_Break
// classes MidLetter, MidNumLet and Single_Quote, listed here because Qt has no
// accessor for word-break classes.
bool is_case_ignorable(char32_t c) {
    switch (QChar::category(c)) {
        case QChar::Mark_NonSpacing:
        case QChar::Mark_Enclosing:
        case QChar::Other_Format:
        case QChar::Letter_Modifier:
        case QChar::Symbol_Modifier:
            return true;
        default:
            break;
    }
    switch (c) {
        case 0x0027:
        case 0x002E:
        case 0x003A:
        case 0x00B7:
        case 0x0387:
        case 0x055F:
        case 0x05F4:
        case 0x2018:
        case 0x2019:
        case 0x2024:
        case 0x2027:
        case 0xFE13:
        case 0xFE52:
        case 0xFE55:
        case 0xFF07:
        case 0xFF0E:
        case 0xFF1A:
            return true;
        default:
            return false;
    }
}

// Cased: Ll, Lu, Lt, plus Other_Lowercase and Other_Uppercase. Of those two
// lists only the entries that are not also Case_Ignorable are needed here (the
// Final_Sigma scan skips case-ignorable characters first).
bool is_cased(char32_t c) {
    switch (QChar::category(c)) {
        case QChar::Letter_Lowercase:
        case QChar::Letter_Uppercase:
        case QChar::Letter_Titlecase:
            return true;
        default:
            break;
    }
    return c == 0xAA || c == 0xBA || (c >= 0x2160 && c <= 0x217F) || (c >= 0x24B6 && c <= 0x24E9) ||
           (c >= 0x1F130 && c <= 0x1F149) || (c >= 0x1F150 && c <= 0x1F169) || (c >= 0x1F170 && c <= 0x1F189);
}

// Final_Sigma (Unicode 3.13, Table 3-17): a cased letter, then any
// case-ignorable characters, before; and no such sequence after.
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t at) {
    std::size_t k = at;
    bool cased_before = false;
    while (k > 0) {
        --k;
        if (is_case_ignorable(cps[k])) continue;
        cased_before = is_cased(cps[k]);
        break;
    }
    if (!cased_before) return false;
    for (k = at + 1; k < cps.size(); ++k) {
        if (is_case_ignorable(cps[k])) continue;
        return !is_cased(cps[k]);
    }
    return true;
}

void append_lower(std::string& out, const std::vector<char32_t>& cps, std::size_t from, std::size_t to) {
    if (from >= to) return;
    const QString lower = QString::fromUcs4(cps.data() + from, static_cast<qsizetype>(to - from)).toLower();
    const QByteArray bytes = lower.toUtf8();
    out.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step st = decode_at(bytes, i);
        if (st.cp == kInvalid) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(i, st.len));
        }
        i += st.len;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Step st = decode_at(bytes, i);
        if (st.cp == kInvalid) return false;
        i += st.len;
    }
    return true;
}

std::string trim_unicode_whitespace(std::string_view s) {
    // Bytes are kept as they are; only whole valid white-space characters at
    // either end are removed (an invalid byte is not white space).
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Step st = decode_at(s, begin);
        if (st.cp == kInvalid || !is_white_space(st.cp)) break;
        begin += st.len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back over continuation bytes to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const Step st = decode_at(s, start);
        if (st.cp == kInvalid || start + st.len != end || !is_white_space(st.cp)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string to_lower_unicode(std::string_view s) {
    // Qt applies the full mappings of SpecialCasing.txt that hold without
    // context (U+0130 -> "i\u0307"), but not Final_Sigma: that one is done here,
    // splitting the text at each capital sigma.
    const std::vector<char32_t> cps = code_points(s);
    std::string out;
    out.reserve(s.size());
    std::size_t run = 0;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (cps[i] != 0x03A3) continue;
        append_lower(out, cps, run, i);
        append_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
        run = i + 1;
    }
    append_lower(out, cps, run, cps.size());
    return out;
}

std::string percent_encode_path_segment(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                                b == '-' || b == '.' || b == '_' || b == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char hex[16];
                    std::snprintf(hex, sizeof hex, "\\u{%x}", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace mirevale::text
