/*
 * Converts item values between text, numbers and VARIANTs: it decides which types an item may have
 * or a client may request, converts values for reads and writes through VariantChangeType, builds
 * values of a type from a double or a counter, and parses an item's initial value from text.
 * Integer targets are clamped and rounded, currency is held in ten-thousandths, and dates are days
 * counted from 30 December 1899. The parsers accept only a whole input, and ASCII only except for
 * strings.
 */
#include "servers/opcsim/item_value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/text/text.h"

namespace opcsim {
namespace {

// Only DISP_E_OVERFLOW maps to OPC_E_RANGE; every other failure maps to OPC_E_BADTYPE, and any
// success becomes S_OK.
HRESULT MapConversionError(HRESULT hr) {
    if (SUCCEEDED(hr))
        return S_OK;
    return hr == DISP_E_OVERFLOW ? OPC_E_RANGE : OPC_E_BADTYPE;
}

// Holds `x` to the range of T and rounds to the nearest integer; NaN becomes 0.
template <class T>
T RoundInto(double x) {
    if (std::isnan(x))
        return 0;
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    // For 64-bit types the maximum is not a double; the largest double below 2^bits is.
    const double hi = sizeof(T) == 8
                          ? std::nextafter(static_cast<double>(std::numeric_limits<T>::max()), 0.0)
                          : static_cast<double>(std::numeric_limits<T>::max());
    // Values at or below the minimum, -infinity included, clamp to it; for unsigned types that is
    // 0, so -3.7 becomes 0.
    if (x <= lo)
        return std::numeric_limits<T>::min();
    // For int8_t, 200.0 clamps to 127 while 126.6 rounds to 127 below; std::round takes halves
    // away from zero, so -2.5 becomes -3.
    if (x >= hi)
        return static_cast<T>(hi);
    return static_cast<T>(std::round(x));
}

std::optional<std::string> Ascii(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        // Any code unit of 0x80 or above makes the whole text unparseable.
        if (c >= 0x80)
            return std::nullopt;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

template <class T>
std::optional<T> ParseInteger(std::string_view s) {
    // from_chars takes no leading '+', so one is stripped here; a '-' is left to from_chars, which
    // accepts it only for signed T.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Trailing characters, an empty or sign-only text and out-of-range values all fail, e.g. "300"
    // for uint8_t or "12x".
    if (ec != std::errc() || end != s.data() + s.size() || s.empty())
        return std::nullopt;
    return v;
}

std::optional<double> ParseReal(std::string_view s) {
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // Spelled-out infinities and NaN are refused by the finiteness check.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Currency: an integer part and at most four decimals, kept exact.
std::optional<int64_t> ParseCurrency(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    size_t dot = s.find('.');
    std::string_view whole = s.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    // A lone sign fails here; ".5" passes with an empty integer part, while "5." fails below.
    if (whole.empty() && frac.empty())
        return std::nullopt;
    if (frac.size() > 4 || (dot != std::string_view::npos && frac.empty()))
        return std::nullopt;
    // 128-bit arithmetic keeps accumulation and negation exact; capping the integer part at 2^63
    // leaves room for four more digits.
    __int128 units = 0;
    for (char c : whole) {
        if (c < '0' || c > '9')
            return std::nullopt;
        units = units * 10 + (c - '0');
        if (units > (__int128{1} << 63))
            return std::nullopt;
    }
    // The fraction is padded to exactly four digits: "12.5" gives 12, then 125, 1250, 12500 and
    // 125000 ten-thousandths.
    for (size_t i = 0; i < 4; ++i) {
        char c = i < frac.size() ? frac[i] : '0';
        if (c < '0' || c > '9')
            return std::nullopt;
        units = units * 10 + (c - '0');
    }
    if (negative)
        units = -units;
    // Testing after negation lets "-922337203685477.5808" reach the int64 minimum while the same
    // positive amount fails.
    if (units < std::numeric_limits<int64_t>::min() || units > std::numeric_limits<int64_t>::max())
        return std::nullopt;
    return static_cast<int64_t>(units);
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts the year from March so the leap day ends it. Example 1970-01-01: y becomes 1969, era
    // 4, yoe 369, doy 306, doe 135080, and 4·146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

std::optional<int> Digits(std::string_view s, size_t pos, size_t count) {
    if (pos + count > s.size())
        return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// "YYYY-MM-DD" with an optional "Thh:mm" or "Thh:mm:ss" (a blank may stand for the "T").
std::optional<double> ParseIsoDate(std::string_view s) {
    // Each Digits call needs the text to reach that far, so the separators at 4 and 7 are read
    // only once it has at least ten characters.
    auto y = Digits(s, 0, 4), m = Digits(s, 5, 2), d = Digits(s, 8, 2);
    if (!y || !m || !d || s[4] != '-' || s[7] != '-')
        return std::nullopt;
    static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*m < 1 || *m > 12 || *d < 1)
        return std::nullopt;
    // February gets a 29th day in leap years, so 2023-02-29 fails and 2024-02-29 passes.
    if (*d > kMonthDays[*m - 1] + (*m == 2 && IsLeap(*y) ? 1 : 0))
        return std::nullopt;
    int hh = 0, mm = 0, ss = 0;
    if (s.size() > 10) {
        if ((s[10] != 'T' && s[10] != ' ') || (s.size() != 16 && s.size() != 19))
            return std::nullopt;
        auto h = Digits(s, 11, 2), mi = Digits(s, 14, 2);
        if (!h || !mi || s[13] != ':' || *h > 23 || *mi > 59)
            return std::nullopt;
        hh = *h;
        mm = *mi;
        if (s.size() == 19) {
            auto se = Digits(s, 17, 2);
            if (!se || s[16] != ':' || *se > 59)
                return std::nullopt;
            ss = *se;
        }
    } else if (s.size() != 10) {
        return std::nullopt;
    }
    // The platform counts days from 30 December 1899.
    const int64_t days = DaysFromCivil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d)) -
                         DaysFromCivil(1899, 12, 30);
    return static_cast<double>(days) + (hh * 3600 + mm * 60 + ss) / 86400.0;
}

template <class T>
std::optional<Value> IntegerValue(std::string_view s, VARTYPE vt) {
    auto v = ParseInteger<T>(s);
    if (!v)
        return std::nullopt;
    Value out;
    VARIANT* p = out.ptr();
    // ullVal is zeroed and the parsed bytes copied to its start, where the narrower integer
    // members of the union also start, so the upper bytes stay zero.
    p->vt = vt;
    p->ullVal = 0;
    std::memcpy(&p->ullVal, &*v, sizeof(T));
    return out;
}

}  // namespace

bool IsItemType(VARTYPE vt) {
    // Every type with a name but those that hold no value of their own.
    return vt != VT_EMPTY && vt != VT_NULL && vt != VT_ERROR && VarTypeShortName(vt) != nullptr;
}

bool IsRequestableType(VARTYPE vt) {
    // VT_EMPTY asks for the item's own type, which ConvertForRead then copies unchanged.
    return vt == VT_EMPTY || IsItemType(vt);
}

Value ZeroValue(VARTYPE vt) {
    Value out;
    VARIANT* p = out.ptr();
    // All eight bytes of the union are cleared, so any member reads zero and a VT_BSTR holds a
    // null pointer.
    p->ullVal = 0;
    p->vt = vt;
    return out;
}

void GiveTextStorage(VARIANT* v) {
    // A null BSTR is given an allocated empty string, so a text result has storage of its own.
    if (v->vt == VT_BSTR && !v->bstrVal)
        v->bstrVal = SysAllocStringLen(u"", 0);
}

HRESULT ConvertForWrite(const VARIANT& value, VARTYPE type, VARIANT* out) {
    if (value.vt == VT_EMPTY || value.vt == VT_NULL)
        return OPC_E_BADTYPE;
    const HRESULT hr = MapConversionError(VariantChangeType(out, &value, 0, type));
    if (SUCCEEDED(hr))
        GiveTextStorage(out);
    return hr;
}

HRESULT ConvertForRead(const VARIANT& value, VARTYPE requested, VARIANT* out) {
    // VT_EMPTY or a matching type copies the value; only a different type goes through
    // VariantChangeType, so copy failures pass through unmapped.
    const HRESULT hr = requested == VT_EMPTY || requested == value.vt
                           ? VariantCopy(out, &value)
                           : MapConversionError(VariantChangeType(out, &value, 0, requested));
    if (SUCCEEDED(hr))
        GiveTextStorage(out);
    return hr;
}

Value NumberValue(double x, VARTYPE type) {
    Value out = ZeroValue(type);
    VARIANT* p = out.ptr();
    // Integer targets go through RoundInto and clamp; types with no case here keep the zero
    // ZeroValue left.
    switch (type) {
        case VT_I1:
            p->cVal = RoundInto<int8_t>(x);
            break;
        case VT_UI1:
            p->bVal = RoundInto<uint8_t>(x);
            break;
        case VT_I2:
            p->iVal = RoundInto<int16_t>(x);
            break;
        case VT_UI2:
            p->uiVal = RoundInto<uint16_t>(x);
            break;
        case VT_I4:
        case VT_INT:
            p->lVal = RoundInto<int32_t>(x);
            break;
        case VT_UI4:
        case VT_UINT:
            p->ulVal = RoundInto<uint32_t>(x);
            break;
        case VT_I8:
            p->llVal = RoundInto<int64_t>(x);
            break;
        case VT_UI8:
            p->ullVal = RoundInto<uint64_t>(x);
            break;
        case VT_R4:
            p->fltVal = static_cast<float>(x);
            break;
        case VT_R8:
            p->dblVal = x;
            break;
        case VT_DATE:
            p->date = x;
            break;
        case VT_CY:
            // Currency in ten-thousandths: 1.23456 scales to 12345.6 and rounds to 12346.
            p->cyVal = RoundInto<int64_t>(x * 10000.0);
            break;
        case VT_BOOL:
            // Any nonzero number, NaN included, is true.
            p->boolVal = x != 0.0 ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        default:
            break;
    }
    return out;
}

Value CounterValue(uint64_t count, VARTYPE type) {
    Value out = ZeroValue(type);
    VARIANT* p = out.ptr();
    // Narrowing casts keep the low bits, so the counter wraps through the type's range: 300 as
    // VT_UI1 gives 44, and 200 as VT_I1 gives −56.
    switch (type) {
        case VT_I1:
            p->cVal = static_cast<int8_t>(count);
            break;
        case VT_UI1:
            p->bVal = static_cast<uint8_t>(count);
            break;
        case VT_I2:
            p->iVal = static_cast<int16_t>(count);
            break;
        case VT_UI2:
            p->uiVal = static_cast<uint16_t>(count);
            break;
        case VT_I4:
        case VT_INT:
            p->lVal = static_cast<int32_t>(count);
            break;
        case VT_UI4:
        case VT_UINT:
            p->ulVal = static_cast<uint32_t>(count);
            break;
        case VT_I8:
            p->llVal = static_cast<int64_t>(count);
            break;
        case VT_UI8:
            p->ullVal = count;
            break;
        case VT_CY:
            p->cyVal = static_cast<int64_t>(count * 10000u);
            break;
        case VT_BOOL:
            p->boolVal = (count & 1) ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        default:
            // The real and date types take the counter through NumberValue as a double.
            return NumberValue(static_cast<double>(count), type);
    }
    return out;
}

std::optional<uint64_t> CounterStart(double offset, VARTYPE type) {
    // The type's range as [lowest, above): both bounds are exact doubles for every width.
    auto range = [](auto zero) {
        using T = decltype(zero);
        return std::pair<double, double>(static_cast<double>(std::numeric_limits<T>::min()),
                                         static_cast<double>(std::numeric_limits<T>::max()) + 1.0);
    };
    std::pair<double, double> bounds;
    switch (type) {
        case VT_I1:
            bounds = range(int8_t{});
            break;
        case VT_UI1:
            bounds = range(uint8_t{});
            break;
        case VT_I2:
            bounds = range(int16_t{});
            break;
        case VT_UI2:
            bounds = range(uint16_t{});
            break;
        case VT_I4:
        case VT_INT:
            bounds = range(int32_t{});
            break;
        case VT_UI4:
        case VT_UINT:
            bounds = range(uint32_t{});
            break;
        case VT_I8:
            bounds = range(int64_t{});
            break;
        case VT_UI8:
            bounds = range(uint64_t{});
            break;
        case VT_CY:
            // Whole amounts, held in ten-thousandths.
            bounds = {-922337203685477.0, 922337203685478.0};
            break;
        case VT_BOOL:
            // A boolean counter may start anywhere from the int64 minimum to below 2^64, since
            // only its parity is used.
            bounds = {range(int64_t{}).first, range(uint64_t{}).second};
            break;
        default:
            return std::nullopt;
    }
    // The negated test also rejects NaN. For VT_I1, 127.4 rounds to 127 and passes, 127.6 rounds
    // to 128 and fails.
    const double start = std::round(offset);
    if (!(start >= bounds.first && start < bounds.second))
        return std::nullopt;
    // A negative start is kept as its two's-complement bits, so −3 becomes 2^64 − 3, and
    // CounterValue's narrowing cast turns it back into −3.
    return start < 0 ? static_cast<uint64_t>(static_cast<int64_t>(start))
                     : static_cast<uint64_t>(start);
}

std::optional<VARTYPE> ParseTypeName(std::string_view name) {
    const std::optional<VARTYPE> type = ParseVarTypeName(name);
    if (!type || !IsItemType(*type))
        return std::nullopt;
    return type;
}

const char* TypeName(VARTYPE vt) {
    const char* name = IsItemType(vt) ? VarTypeShortName(vt) : nullptr;
    return name ? name : "?";
}

std::optional<Value> ParseInitialValue(std::u16string_view text, VARTYPE type) {
    if (type == VT_BSTR) {
        Value out = ZeroValue(VT_BSTR);
        if (!text.empty())
            out.ptr()->bstrVal = SysAllocStringView(text);
        return out;
    }
    std::optional<std::string> ascii = Ascii(text);
    if (!ascii)
        return std::nullopt;
    const std::string_view s = *ascii;
    switch (type) {
        case VT_I1:
            return IntegerValue<int8_t>(s, type);
        case VT_UI1:
            return IntegerValue<uint8_t>(s, type);
        case VT_I2:
            return IntegerValue<int16_t>(s, type);
        case VT_UI2:
            return IntegerValue<uint16_t>(s, type);
        case VT_I4:
        case VT_INT:
            return IntegerValue<int32_t>(s, type);
        case VT_UI4:
        case VT_UINT:
            return IntegerValue<uint32_t>(s, type);
        case VT_I8:
            return IntegerValue<int64_t>(s, type);
        case VT_UI8:
            return IntegerValue<uint64_t>(s, type);
        case VT_R4: {
            auto v = ParseReal(s);
            // Magnitudes beyond the largest float are refused instead of becoming infinity in
            // NumberValue's cast.
            if (!v || std::fabs(*v) > std::numeric_limits<float>::max())
                return std::nullopt;
            return NumberValue(*v, type);
        }
        case VT_R8: {
            auto v = ParseReal(s);
            if (!v)
                return std::nullopt;
            return NumberValue(*v, type);
        }
        case VT_CY: {
            auto v = ParseCurrency(s);
            if (!v)
                return std::nullopt;
            Value out = ZeroValue(VT_CY);
            out.ptr()->cyVal = *v;
            return out;
        }
        case VT_DATE: {
            // Ten or more characters with '-' at position 4 read as an ISO date; anything else,
            // such as "-12.25", as a day count.
            auto v = s.size() >= 10 && s[4] == '-' ? ParseIsoDate(s) : ParseReal(s);
            if (!v)
                return std::nullopt;
            return NumberValue(*v, type);
        }
        case VT_BOOL: {
            // The words match in any letter case, the digits only exactly; "-1" is taken as true
            // as well.
            if (EqualsIgnoringAsciiCase(s, "true") || s == "1" || s == "-1")
                return NumberValue(1, type);
            if (EqualsIgnoringAsciiCase(s, "false") || s == "0")
                return NumberValue(0, type);
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace opcsim
