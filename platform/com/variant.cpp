// VARIANT handling. Conversions go through a small number model: integers (as 128-bit values, so
// that every 64-bit source fits), reals and currency; text is read into an exact decimal first so
// that "9223372036854775807" reaches VT_I8 without passing through a double.
#include "platform/com/variant.h"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/com/detail/user_locale.h"
#include "platform/com/runtime.h"
#include "platform/text/text.h"

namespace {

using korva::com::detail::DateParts;
using Int = __int128;

// The types every public function here accepts; VariantClear, VariantCopy and VariantChangeType
// answer DISP_E_BADVARTYPE for any other, and leave the variant as it was.
bool IsSupported(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BSTR:
        case VT_BOOL:
        case VT_ERROR:
            return true;
        default:
            return false;
    }
}

// The ten integer types, signed and unsigned; they share one conversion path through the 128-bit
// Int, so no value of any of them is clipped on loading.
bool IsInteger(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            return true;
        default:
            return false;
    }
}

// Inclusive bounds, held as Int so that UINT64_MAX and INT64_MIN fit side by side.
struct Range {
    Int min;
    Int max;
};

// VT_INT and VT_UINT are treated as 32-bit here; the default case is VT_UI8, the only integer type
// left.
Range IntegerRange(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
            return {INT8_MIN, INT8_MAX};
        case VT_UI1:
            return {0, UINT8_MAX};
        case VT_I2:
            return {INT16_MIN, INT16_MAX};
        case VT_UI2:
            return {0, UINT16_MAX};
        case VT_I4:
        case VT_INT:
            return {INT32_MIN, INT32_MAX};
        case VT_UI4:
        case VT_UINT:
            return {0, UINT32_MAX};
        case VT_I8:
            return {INT64_MIN, INT64_MAX};
        default:
            return {0, UINT64_MAX};
    }
}

// Callers check `value` against IntegerRange(vt) first, so each narrowing cast keeps the value;
// the default case writes VT_UI8.
void StoreInteger(VARIANT* v, VARTYPE vt, Int value) {
    v->vt = vt;
    switch (vt) {
        case VT_I1:
            v->cVal = static_cast<int8_t>(value);
            break;
        case VT_UI1:
            v->bVal = static_cast<uint8_t>(value);
            break;
        case VT_I2:
            v->iVal = static_cast<int16_t>(value);
            break;
        case VT_UI2:
            v->uiVal = static_cast<uint16_t>(value);
            break;
        case VT_I4:
            v->lVal = static_cast<int32_t>(value);
            break;
        case VT_INT:
            v->intVal = static_cast<int32_t>(value);
            break;
        case VT_UI4:
            v->ulVal = static_cast<uint32_t>(value);
            break;
        case VT_UINT:
            v->uintVal = static_cast<uint32_t>(value);
            break;
        case VT_I8:
            v->llVal = static_cast<int64_t>(value);
            break;
        default:
            v->ullVal = static_cast<uint64_t>(value);
            break;
    }
}

// Callers pass only integer types (after IsInteger, or from FormatText's integer cases); the
// default case reads VT_UI8.
Int LoadInteger(const VARIANT& v) {
    switch (v.vt) {
        case VT_I1:
            return v.cVal;
        case VT_UI1:
            return v.bVal;
        case VT_I2:
            return v.iVal;
        case VT_UI2:
            return v.uiVal;
        case VT_I4:
            return v.lVal;
        case VT_INT:
            return v.intVal;
        case VT_UI4:
            return v.ulVal;
        case VT_UINT:
            return v.uintVal;
        case VT_I8:
            return v.llVal;
        default:
            return v.ullVal;
    }
}

// Ties go to the even neighbour, as the platform rounds reals to integers.
double RoundHalfEven(double d) {
    // Example: 2.5 gives low 2 and diff 0.5, and 2 is even, so 2; -2.5 gives low -3 and diff 0.5,
    // and -3 is odd, so -2.
    const double low = std::floor(d);
    const double diff = d - low;
    if (diff > 0.5)
        return low + 1;
    if (diff < 0.5)
        return low;
    // Only an exact 0.5 remainder reaches here; fmod of an odd floor gives 1 or -1, never 0.
    return std::fmod(low, 2.0) == 0 ? low : low + 1;
}

// Currency (scaled by 10,000) to a whole number, ties to even.
Int CurrencyToInteger(int64_t cy) {
    // Division truncates towards zero, so `r` has the sign of `cy`. Example: 35000 gives q 3 and r
    // 5000; q is odd, so 4. -25000 gives q -2 and r -5000; q is even, so -2 stays.
    Int q = cy / 10000;
    const int64_t r = cy % 10000;
    if (r > 5000 || (r == 5000 && (q & 1)))
        ++q;
    if (r < -5000 || (r == -5000 && (q & 1)))
        --q;
    return q;
}

// A real to a whole number within `range`; nothing when it does not fit (NaN never fits).
std::optional<Int> RealToInteger(double d, Range range) {
    // NaN fails every comparison below, so it is turned away here rather than passed to the cast.
    if (std::isnan(d))
        return std::nullopt;
    // Rounding comes before the range test, so for VT_UI1 255.4 becomes 255 and fits, while 255.5
    // becomes 256 and overflows.
    const double r = RoundHalfEven(d);
    // max + 1 is a power of two (or small) for every range, so both bounds are exact doubles.
    if (r < static_cast<double>(range.min) || r >= static_cast<double>(range.max + 1))
        return std::nullopt;
    return static_cast<Int>(r);
}

// The OLE date range: 1 January 100 to 31 December 9999.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDateExclusive = 2958466.0;

// Half-open: the exclusive upper bound lets any time on the last day pass, but not midnight of the
// day after.
bool DateInRange(double d) {
    return d >= kMinDate && d < kMaxDateExclusive;
}

// ---- Numbers --------------------------------------------------------------------------------

struct Number {
    // `kind` chooses which of `integer`, `real` or `currency` holds the value; the other two stay
    // 0.
    enum Kind { Integer, Real, Currency } kind = Integer;
    Int integer = 0;
    double real = 0;
    int64_t currency = 0;
    // Set only for VT_BOOL sources, whose true is loaded as -1.
    bool fromBool = false;
};

// Currency is divided by its scale, so 12500 gives 1.25.
double ToReal(const Number& n) {
    switch (n.kind) {
        case Number::Integer:
            return static_cast<double>(n.integer);
        case Number::Real:
            return n.real;
        default:
            return static_cast<double>(n.currency) / 10000.0;
    }
}

// Every numeric target goes through here, from LoadNumber's numbers and from TextToValue's parsed
// text; DISP_E_OVERFLOW when the value does not fit, DISP_E_TYPEMISMATCH for a target that is not
// a number.
HRESULT StoreNumber(const Number& n, VARTYPE vt, VARIANT* out) {
    if (IsInteger(vt)) {
        const Range range = IntegerRange(vt);
        std::optional<Int> value;
        // Integers and currency are rounded exactly; only reals go through RealToInteger, which
        // also rejects NaN.
        if (n.kind == Number::Integer)
            value = n.integer;
        else if (n.kind == Number::Currency)
            value = CurrencyToInteger(n.currency);
        else
            value = RealToInteger(n.real, range);
        // True is all bits set, which an unsigned type holds as its largest value.
        if (value && n.fromBool && *value == -1 && range.min == 0)
            value = range.max;
        // The range check covers integer and currency sources, which are not checked on the way
        // in: VT_I8 300 to VT_UI1 ends here.
        if (!value || *value < range.min || *value > range.max)
            return DISP_E_OVERFLOW;
        StoreInteger(out, vt, *value);
        return S_OK;
    }
    switch (vt) {
        case VT_BOOL: {
            // Any non-zero value is true, NaN included, since NaN != 0.
            const bool set = n.kind == Number::Integer ? n.integer != 0
                             : n.kind == Number::Real  ? n.real != 0
                                                       : n.currency != 0;
            out->vt = VT_BOOL;
            out->boolVal = set ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        }
        case VT_R4: {
            const double d = ToReal(n);
            // Infinities and NaN pass and are stored as the float infinity or NaN; only finite
            // values beyond the float range overflow.
            if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
                return DISP_E_OVERFLOW;
            out->vt = VT_R4;
            out->fltVal = static_cast<float>(d);
            return S_OK;
        }
        case VT_R8:
            out->vt = VT_R8;
            out->dblVal = ToReal(n);
            return S_OK;
        case VT_DATE: {
            const double d = ToReal(n);
            // Reals, integers and currency alike become day numbers; 2958466 or more, or below
            // -657434, overflow.
            if (!DateInRange(d))
                return DISP_E_OVERFLOW;
            out->vt = VT_DATE;
            out->date = d;
            return S_OK;
        }
        case VT_CY: {
            std::optional<Int> scaled;
            // Integer times 10,000 cannot overflow Int, since every source fits 64 bits; the range
            // check below then decides.
            if (n.kind == Number::Currency)
                scaled = n.currency;
            else if (n.kind == Number::Integer)
                scaled = n.integer * 10000;
            else
                scaled = RealToInteger(n.real * 10000.0, {INT64_MIN, INT64_MAX});
            // Example: the integer 1,000,000,000,000,000 scales to 10^19, beyond INT64_MAX, so
            // overflow.
            if (!scaled || *scaled < INT64_MIN || *scaled > INT64_MAX)
                return DISP_E_OVERFLOW;
            out->vt = VT_CY;
            out->cyVal = static_cast<int64_t>(*scaled);
            return S_OK;
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

// Nothing for VT_NULL, VT_BSTR and VT_ERROR: text is converted by TextToValue, the other two have
// no number.
std::optional<Number> LoadNumber(const VARIANT& v) {
    Number n;
    if (IsInteger(v.vt)) {
        n.integer = LoadInteger(v);
        return n;
    }
    switch (v.vt) {
        // An empty variant reads as the integer 0.
        case VT_EMPTY:
            return n;
        case VT_BOOL:
            // VT_BOOL holds VARIANT_TRUE or VARIANT_FALSE; any non-zero boolVal is taken as true
            // here.
            n.integer = v.boolVal ? -1 : 0;
            n.fromBool = true;
            return n;
        case VT_R4:
            n.kind = Number::Real;
            n.real = v.fltVal;
            return n;
        case VT_R8:
            n.kind = Number::Real;
            n.real = v.dblVal;
            return n;
        case VT_DATE:
            n.kind = Number::Real;
            n.real = v.date;
            return n;
        case VT_CY:
            n.kind = Number::Currency;
            n.currency = v.cyVal;
            return n;
        default:
            return std::nullopt;
    }
}

// ---- Text to numbers ------------------------------------------------------------------------

// value = (negative ? -1 : 1) * digits * 10^exponent; digits has no leading zeros ("" is 0).
struct Decimal {
    bool negative = false;
    std::string digits;
    long exponent = 0;
};

// Only spaces and tabs are trimmed; newlines and other whitespace make the text fail to parse.
bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

std::u16string_view Trim(std::u16string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Blanks, an optional sign, digits with at most one decimal separator (the user's, or a full
// stop), at least one digit, an optional exponent. No thousands separators: in a locale whose
// decimal separator is a comma, "1.000" is one, not a thousand.
std::optional<Decimal> ParseDecimal(std::u16string_view text) {
    // The whole text must be consumed; anything left over after the number gives nothing.
    text = Trim(text);
    const std::u16string& separator = korva::com::detail::UserDecimalSeparator();
    Decimal d;
    size_t i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        d.negative = text[i++] == u'-';
    bool anyDigit = false;
    bool seenSeparator = false;
    long fractionDigits = 0;
    while (i < text.size()) {
        const char16_t c = text[i];
        if (c >= u'0' && c <= u'9') {
            anyDigit = true;
            // Leading zeros are dropped but still count as fraction digits: "0.05" keeps digits
            // "5" with two fraction digits, so exponent -2.
            if (!(d.digits.empty() && c == u'0'))
                d.digits += static_cast<char>(c);
            if (seenSeparator)
                ++fractionDigits;
            ++i;
        } else if (!seenSeparator && c == u'.') {
            seenSeparator = true;
            ++i;
        } else if (!seenSeparator && text.substr(i).starts_with(separator)) {
            seenSeparator = true;
            i += separator.size();
        } else {
            break;
        }
    }
    // "", "+" and "." alone have no digit; "5." and ".5" are accepted.
    if (!anyDigit)
        return std::nullopt;
    long exponent = 0;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
            negative = text[i++] == u'-';
        bool expDigit = false;
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
            // Saturates far beyond any representable value; the text length bounds the rest.
            if (exponent < 100000000)
                exponent = exponent * 10 + (text[i] - u'0');
            expDigit = true;
            ++i;
        }
        if (!expDigit)
            return std::nullopt;
        if (negative)
            exponent = -exponent;
    }
    // Example: "-1,5e2" with a comma separator gives digits "15", one fraction digit and exponent
    // 2, so -15 times 10^1.
    if (i != text.size())
        return std::nullopt;
    // Leading zeros were skipped; trailing ones move into the exponent.
    d.exponent = exponent - fractionDigits;
    // Example: "12.50e1" gives digits "1250" and exponent -1, then "125" with exponent 0.
    while (!d.digits.empty() && d.digits.back() == '0') {
        d.digits.pop_back();
        ++d.exponent;
    }
    // Zero in any spelling ("0", "0.00e5", "-0") ends with no digits and exponent 0; the sign is
    // kept.
    if (d.digits.empty())
        d.exponent = 0;
    return d;
}

// The decimal times 10^scale, rounded to a whole number (ties to even); nothing when it is
// beyond any 64-bit range.
std::optional<Int> DecimalToInteger(const Decimal& d, long scale) {
    // `scale` is 0 for integers and 4 for currency, whose values are stored times 10,000.
    if (d.digits.empty())
        return Int(0);
    const long e = d.exponent + scale;
    const long size = static_cast<long>(d.digits.size());
    Int value = 0;
    if (e >= 0) {
        // A whole number of at most 30 digits lies far inside the 128-bit range, while every
        // 64-bit value has at most 20, so longer ones can only overflow.
        if (size + e > 30)
            return std::nullopt;
        for (char c : d.digits)
            value = value * 10 + (c - '0');
        for (long k = 0; k < e; ++k)
            value *= 10;
    } else {
        // Example: "1.23456" to currency has digits "123456" and e = -5 + 4 = -1, so keep 5, value
        // 12345; the first dropped digit is 6, giving 12346.
        const long keep = size + e;  // digits before the decimal point
        if (keep > 30)
            return std::nullopt;
        for (long k = 0; k < keep; ++k)
            value = value * 10 + (d.digits[k] - '0');
        // The first dropped digit decides; a 5 with nothing after it is a tie.
        const int first = keep >= 0 ? d.digits[keep] - '0' : 0;
        bool rest = false;
        // A digit 5 followed only by zeros is a tie, decided by the parity of `value`: "2.5" stays
        // 2, "3.5" becomes 4.
        for (long k = std::max(keep + 1, 0L); k < size && !rest; ++k)
            rest = d.digits[k] != '0';
        if (keep < 0)
            rest = true;  // the whole number lies below 0.1: digits follow the 0
        // When keep is negative, `first` is 0, so the result rounds to 0.
        if (first > 5 || (first == 5 && (rest || (value & 1))))
            ++value;
    }
    return d.negative ? -value : value;
}

// The decimal as the nearest double; nothing when it overflows (an underflow gives 0).
std::optional<double> DecimalToReal(const Decimal& d) {
    if (d.digits.empty())
        return d.negative ? -0.0 : 0.0;
    // The digits are rebuilt as "-125e-2" style text so that strtod does the correct rounding to
    // the nearest double in one step.
    std::string text = (d.negative ? "-" : "") + d.digits + "e" + std::to_string(d.exponent);
    // A C locale is used so that the decimal point rules of the process locale cannot change the
    // reading; it is created once and kept for the process.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    errno = 0;
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, cLocale);
    // An underflow also sets ERANGE but gives a zero or tiny value, which is kept.
    if (errno == ERANGE && std::isinf(value))
        return std::nullopt;
    return value;
}

// ---- Dates ----------------------------------------------------------------------------------

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Day 0 of an OLE date; negative days count back from it.
constexpr sys_days kDateEpoch = sys_days(std::chrono::year(1899) / 12 / 30);

// A DATE's calendar day and time of day, to the second (rounded).
std::tm DateToTm(double date) {
    // Truncation keeps the day number toward zero, and the fraction's magnitude is the time of day
    // on either side of the epoch: -1.25 is day -1 at 06:00.
    double whole = std::trunc(date);
    // Seconds are rounded to the nearest whole one: 0.5 of a day is 43200.
    long seconds = std::lround(std::fabs(date - whole) * 86400.0);
    long dayNumber = static_cast<long>(whole);
    // Example: 0.99999999 is 86399.9991 seconds, which rounds to 86400, so the result is day 1 at
    // 00:00:00.
    if (seconds >= 86400) {  // rounded up to midnight of the next calendar day
        seconds = 0;
        ++dayNumber;
    }
    const sys_days day = kDateEpoch + days(dayNumber);
    const year_month_day ymd(day);
    std::tm tm{};
    tm.tm_year = int(ymd.year()) - 1900;
    tm.tm_mon = int(unsigned(ymd.month())) - 1;
    tm.tm_mday = int(unsigned(ymd.day()));
    tm.tm_hour = int(seconds / 3600);
    tm.tm_min = int(seconds / 60 % 60);
    tm.tm_sec = int(seconds % 60);
    // c_encoding counts Sunday as 0, as std::tm does.
    tm.tm_wday = int(std::chrono::weekday(day).c_encoding());
    // tm_yday counts from 0 on 1 January.
    const sys_days newYear = sys_days(ymd.year() / 1 / 1);
    tm.tm_yday = int((day - newYear).count());
    return tm;
}

// DISP_E_TYPEMISMATCH for a day the calendar lacks (30 February), DISP_E_OVERFLOW outside the
// years 100 to 9999.
HRESULT TmToDate(const std::tm& tm, double* out) {
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted back into calendar values.
    const year_month_day ymd(std::chrono::year(tm.tm_year + 1900),
                             std::chrono::month(unsigned(tm.tm_mon + 1)),
                             std::chrono::day(unsigned(tm.tm_mday)));
    // ok() rejects a month beyond 12 or a day the month lacks, including 29 February outside leap
    // years.
    if (!ymd.ok())
        return DISP_E_TYPEMISMATCH;
    const double dayNumber = static_cast<double>((sys_days(ymd) - kDateEpoch).count());
    // Only the hour, minute and second are read; tm_wday and tm_yday are ignored.
    const double time = (tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec) / 86400.0;
    // Before the epoch the time counts away from zero: -1.25 is 29 December 1899, 06:00.
    const double date = dayNumber < 0 ? dayNumber - time : dayNumber + time;
    if (!DateInRange(date))
        return DISP_E_OVERFLOW;
    *out = date;
    return S_OK;
}

// ---- Text -----------------------------------------------------------------------------------

// Locale-independent shortest-form text of a real with `precision` significant digits, the
// platform's general format ("3.5", "1E+15", "1.5E-05"), then given the user's separator.
std::u16string RealText(double value, int precision, bool single) {
    // NaN and infinities have fixed words; to_chars would give lower-case text.
    if (std::isnan(value))
        return u"NaN";
    if (std::isinf(value))
        return value < 0 ? u"-INF" : u"INF";
    // Zero is tested before to_chars, so -0 never shows its sign.
    if (value == 0)
        return u"0";  // also for -0
    char buffer[64];
    // VT_R4 values are cast back to float before formatting, so 7 significant digits of the float
    // are shown rather than of its double widening: 0.1f prints "0.1".
    const std::to_chars_result r =
        single ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value),
                               std::chars_format::general, precision)
               : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general,
                               precision);
    // Example: with a comma separator, 3.5 becomes "3,5" and 1.5e-05 becomes "1,5E-05".
    const std::u16string& separator = korva::com::detail::UserDecimalSeparator();
    std::u16string text;
    // Only the characters to_chars wrote, up to r.ptr, are copied; the buffer is not
    // NUL-terminated.
    for (const char* p = buffer; p != r.ptr; ++p) {
        if (*p == '.')
            text += separator;
        else
            text += *p == 'e' ? u'E' : char16_t(*p);
    }
    return text;
}

template <class T>
std::u16string IntegerText(T value) {
    // 32 characters hold any 64-bit value with its sign.
    char buffer[32];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::u16string(buffer, r.ptr);
}

std::u16string CurrencyText(int64_t cy) {
    const bool negative = cy < 0;
    // Negating in unsigned arithmetic keeps INT64_MIN's magnitude, which does not fit int64_t.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(cy) : static_cast<uint64_t>(cy);
    std::u16string text = (negative ? u"-" : u"") + IntegerText(magnitude / 10000);
    uint64_t fraction = magnitude % 10000;
    if (fraction == 0)
        return text;
    // Trailing zeros of the four fraction digits are dropped and leading ones restored: fraction
    // 2500 gives "25", fraction 5 gives "0005", so 10005 is "1.0005".
    int digits = 4;
    while (fraction % 10 == 0) {
        fraction /= 10;
        --digits;
    }
    std::u16string tail = IntegerText(fraction);
    tail.insert(0, size_t(digits) - tail.size(), u'0');
    return text + korva::com::detail::UserDecimalSeparator() + tail;
}

// The text form of `v`, as VariantChangeType to VT_BSTR gives it.
HRESULT FormatText(const VARIANT& v, std::u16string* text) {
    switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL:
            text->clear();
            return S_OK;
        case VT_BSTR:
            // Only SysStringLen characters are copied, so embedded NULs in the BSTR are kept.
            text->assign(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal));
            return S_OK;
        case VT_BOOL:
            *text = v.boolVal ? u"True" : u"False";
            return S_OK;
        case VT_R4:
            *text = RealText(v.fltVal, 7, true);
            return S_OK;
        case VT_R8:
            *text = RealText(v.dblVal, 15, false);
            return S_OK;
        case VT_CY:
            *text = CurrencyText(v.cyVal);
            return S_OK;
        case VT_DATE: {
            if (!DateInRange(v.date))
                return DISP_E_OVERFLOW;
            const std::tm tm = DateToTm(v.date);
            // The checks use the rounded time, so a value a fraction of a second before midnight
            // counts as midnight of the next day.
            const bool midnight = tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0;
            const bool epochDay = tm.tm_year == -1 && tm.tm_mon == 11 && tm.tm_mday == 30;
            // As the platform writes dates: the time alone on day 0, the date alone at midnight.
            const DateParts parts = epochDay   ? DateParts::Time
                                    : midnight ? DateParts::Date
                                               : DateParts::DateAndTime;
            *text = korva::com::detail::FormatUserDateTime(tm, parts);
            return S_OK;
        }
        case VT_I1:
        case VT_I2:
        case VT_I4:
        case VT_INT:
        case VT_I8:
            *text = IntegerText(static_cast<int64_t>(LoadInteger(v)));
            return S_OK;
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_UINT:
        case VT_UI8:
            *text = IntegerText(static_cast<uint64_t>(LoadInteger(v)));
            return S_OK;
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

HRESULT TextToValue(std::u16string_view text, VARTYPE vt, VARIANT* out) {
    // "True" and "False" in any ASCII case are taken as words; other text falls through and is
    // read as a number.
    if (vt == VT_BOOL) {
        const std::u16string_view word = Trim(text);
        if (EqualsIgnoringAsciiCase(word, u"True") || EqualsIgnoringAsciiCase(word, u"False")) {
            out->vt = VT_BOOL;
            out->boolVal = EqualsIgnoringAsciiCase(word, u"True") ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        }
    }
    // Dates come only from the user's date format; the number path below is not tried for VT_DATE.
    if (vt == VT_DATE) {
        DateParts parts;
        std::optional<std::tm> tm =
            korva::com::detail::ParseUserDateTime(Utf16ToUtf8(Trim(text)), &parts);
        if (!tm)
            return DISP_E_TYPEMISMATCH;
        double date;
        const HRESULT hr = TmToDate(*tm, &date);
        if (FAILED(hr))
            return hr;
        out->vt = VT_DATE;
        out->date = date;
        return S_OK;
    }
    // Every other target reads the text as a decimal; text that is not one gives
    // DISP_E_TYPEMISMATCH.
    std::optional<Decimal> decimal = ParseDecimal(text);
    if (!decimal)
        return DISP_E_TYPEMISMATCH;
    Number n;
    // Integers and currency are rounded from the exact decimal, so "9223372036854775807" reaches
    // VT_I8 and "2.5" becomes 2.
    if (IsInteger(vt) || vt == VT_CY) {
        std::optional<Int> value = DecimalToInteger(*decimal, vt == VT_CY ? 4 : 0);
        if (!value)
            return DISP_E_OVERFLOW;
        if (vt == VT_CY) {
            n.kind = Number::Currency;
            if (*value < INT64_MIN || *value > INT64_MAX)
                return DISP_E_OVERFLOW;
            n.currency = static_cast<int64_t>(*value);
        } else {
            n.integer = *value;
        }
    } else if (vt == VT_BOOL) {
        // Any non-zero number is true: "0.00" has no digits and gives false, "-3" gives true.
        n.integer = decimal->digits.empty() ? 0 : 1;
    } else {
        // Only VT_R4 and VT_R8 reach here: VT_EMPTY, VT_NULL, VT_ERROR and VT_BSTR targets are
        // settled in Convert before text is read.
        std::optional<double> real = DecimalToReal(*decimal);
        if (!real)
            return DISP_E_OVERFLOW;
        n.kind = Number::Real;
        n.real = *real;
    }
    return StoreNumber(n, vt, out);
}

// Converts into `out` (VT_EMPTY on entry), leaving `src` alone.
HRESULT Convert(const VARIANT& src, VARTYPE vt, VARIANT* out) {
    // Converting to VT_EMPTY succeeds from any supported type and leaves `out` empty.
    if (vt == VT_EMPTY)
        return S_OK;
    // The same type copies as it is, so a BSTR is duplicated, not reformatted.
    if (src.vt == vt)
        return VariantCopy(out, &src);
    // Every supported type but VT_ERROR has a text form; VT_NULL and VT_EMPTY give an empty BSTR.
    if (vt == VT_BSTR) {
        std::u16string text;
        HRESULT hr = FormatText(src, &text);
        if (FAILED(hr))
            return hr;
        BSTR b = SysAllocStringView(text);
        if (!b)
            return E_OUTOFMEMORY;
        out->vt = VT_BSTR;
        out->bstrVal = b;
        return S_OK;
    }
    // VT_NULL and VT_ERROR neither become nor come from numbers or booleans; only the VT_BSTR and
    // same-type cases above accept them.
    if (vt == VT_NULL || vt == VT_ERROR || src.vt == VT_NULL || src.vt == VT_ERROR)
        return DISP_E_TYPEMISMATCH;
    // A null bstrVal is read as empty text, which then fails to parse as a number.
    if (src.vt == VT_BSTR)
        return TextToValue(
            std::u16string_view(src.bstrVal ? src.bstrVal : u"", SysStringLen(src.bstrVal)), vt,
            out);
    // Numbers, booleans, dates, currency and VT_EMPTY reach here; the types are supported, so
    // LoadNumber succeeds for all of them.
    std::optional<Number> n = LoadNumber(src);
    if (!n)
        return DISP_E_TYPEMISMATCH;
    return StoreNumber(*n, vt, out);
}

}  // namespace

void VariantInit(VARIANT* v) {
    if (!v)
        return;
    // Every byte is zeroed, so a stale bstrVal never survives into an empty variant.
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v)
        return E_INVALIDARG;
    // A variant of an unsupported type is left untouched, so whatever it owns is not freed.
    if (!IsSupported(v->vt))
        return DISP_E_BADVARTYPE;
    // BSTR is the only type that owns memory, so it is the only one freed.
    if (v->vt == VT_BSTR)
        SysFreeString(v->bstrVal);
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src)
        return E_INVALIDARG;
    if (!IsSupported(src->vt))
        return DISP_E_BADVARTYPE;
    if (dest == src)
        return S_OK;
    // The copy is made before `dest` is cleared, so a failure leaves `dest` as it was; a null BSTR
    // is copied as null.
    VARIANT copy = *src;
    if (src->vt == VT_BSTR && src->bstrVal) {
        copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!copy.bstrVal)
            return E_OUTOFMEMORY;
    }
    // Clearing `dest` frees its old BSTR; if it fails (unsupported type), the duplicate made above
    // is freed and `dest` is untouched.
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) {
        if (copy.vt == VT_BSTR)
            SysFreeString(copy.bstrVal);
        return hr;
    }
    *dest = copy;
    return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t /*flags*/, VARTYPE vt) {
    // VARIANT_ALPHABOOL is implied (booleans always become "True"/"False") and
    // VARIANT_NOVALUEPROP has nothing to act on: there are no object variants.
    if (!dest || !src)
        return E_INVALIDARG;
    if (!IsSupported(src->vt) || !IsSupported(vt))
        return DISP_E_BADVARTYPE;
    // The result is built apart from `dest`, so a failed conversion leaves `dest` as it was.
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = Convert(*src, vt, &result);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    if (dest != src || vt != src->vt) {
        // `src` is no longer needed, so clearing `dest` is safe even when they are the same.
        hr = VariantClear(dest);
        if (FAILED(hr)) {
            VariantClear(&result);
            return hr;
        }
        *dest = result;
    } else {
        // Converting a variant to its own type in place needs no change: the copy Convert made is
        // discarded.
        VariantClear(&result);
    }
    return S_OK;
}

std::u16string VariantToText(const VARIANT& v) {
    std::u16string text;
    // A failed conversion (VT_ERROR, a date out of range) gives empty text, as do VT_EMPTY and
    // VT_NULL.
    if (FAILED(FormatText(v, &text)))
        return {};
    return text;
}

Variant Variant::FromDouble(double d) {
    Variant v;
    v.v_.vt = VT_R8;
    v.v_.dblVal = d;
    return v;
}

// An empty `text` still allocates a BSTR, so the variant is VT_BSTR with no characters.
Variant Variant::FromText(std::u16string_view text) {
    Variant v;
    v.v_.bstrVal = SysAllocStringView(text);
    // Out of memory leaves the variant empty rather than a BSTR variant without text.
    if (v.v_.bstrVal)
        v.v_.vt = VT_BSTR;
    return v;
}
