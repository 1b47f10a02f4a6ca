// DateTime: 100-nanosecond ticks since 0001-01-01 00:00:00 (proleptic Gregorian) up to the end of 9999,
// with a kind. Owns its ISO 8601 text form, the stored "yyyy-MM-dd HH:mm:ss" form and the display patterns.
#include "messages/json/date_time.h"

#include <langinfo.h>
#include <time.h>

#include <cstdio>
#include <optional>

#include "messages/json/utf8.h"

namespace Json {
namespace {

// 600,000,000 ticks, since a tick is 100 nanoseconds.
constexpr std::int64_t TicksPerMinute = 60 * DateTime::TicksPerSecond;
constexpr std::int64_t TicksPerHour = 60 * TicksPerMinute;
// Days from 0001-01-01 to 1970-01-01.
constexpr std::int64_t DaysToUnixEpoch = 719'162;
// 719,162 days make 621,355,968,000,000,000 ticks. Subtracting this turns ticks into time since
// 1970, negative for earlier dates.
constexpr std::int64_t UnixEpochTicks = DaysToUnixEpoch * DateTime::TicksPerDay;

// 2000 is a leap year and 1900 is not.
bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; FromFields checks it before calling.
int DaysInMonth(int year, int month) {
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

// Days since 0001-01-01 of a valid civil date (H. Hinnant's days_from_civil, shifted to year 1).
std::int64_t DaysFromCivil(int year, int month, int day) {
    // Years are counted from March, which puts the leap day at the end. January and February
    // belong to the year before, so January of year 1 has y = 0.
    const int y = year - (month <= 2);
    const int era = y / 400;  // y >= 0 for years 1..9999
    const int yoe = y - era * 400;
    // Day of the year counted from 1 March as 0. The 153 is the length of five months in a row
    // from March, and the division spreads the 30- and 31-day months correctly.
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    // Day within the 400-year cycle of 146,097 days. For 2024-03-05, yoe is 24 and doy is 4, so
    // this is 8760 + 6 - 0 + 4 = 8770; five full cycles are added and 306 taken off, which gives
    // day 738,949.
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return std::int64_t(era) * 146'097 + doe - 306;  // 0000-03-01 is day -306
}

struct Civil {
    int year, month, day;
};

// The inverse of DaysFromCivil, for days that are not negative. Day 738,949 gives z = 739,255, era
// 5 and doe 8770, then yoe 24, doy 4, mp 0, and so 2024-03-05.
Civil CivilFromDays(std::int64_t days) {
    const std::int64_t z = days + 306;
    const std::int64_t era = z / 146'097;
    const int doe = static_cast<int>(z - era * 146'097);
    // Takes out the leap days passed so far, so that dividing by 365 gives the year of the cycle
    // even on its last days.
    const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int mp = (5 * doy + 2) / 153;
    const int day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March as 0, so 10 and 11 are January and February; the next line moves those
    // two into the following calendar year.
    const int month = mp < 10 ? mp + 3 : mp - 9;
    const int year = static_cast<int>(yoe + era * 400) + (month <= 2);
    return {year, month, day};
}

// C++ division rounds toward zero, which would put times before 1970 in the wrong second. Here -15
// by 10 gives -2, not -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Offset of the local zone from UTC, in seconds, at an instant given in seconds since 1970 (UTC).
long OffsetAtInstant(std::int64_t unixSeconds) {
    const time_t t = static_cast<time_t>(unixSeconds);
    struct tm fields;
    // If the C library cannot convert the instant, the zone is taken as UTC.
    if (!localtime_r(&t, &fields)) return 0;
    return fields.tm_gmtoff;
}

struct Offsets {
    long before, after;
};

// The offsets before and after the change when the local wall-clock time (seconds since 1970 read as if they
// were UTC) occurs twice; nullopt otherwise. No zone's offset reaches a day, so the probes a day away lie
// on either side of any change near that time.
std::optional<Offsets> RepeatedOffsets(std::int64_t localSeconds) {
    constexpr std::int64_t SecondsPerDay = 86'400;
    const long before = OffsetAtInstant(localSeconds - SecondsPerDay);
    const long after = OffsetAtInstant(localSeconds + SecondsPerDay);
    // A wall-clock time repeats only when clocks go back, that is, when the offset gets smaller.
    if (before <= after) return std::nullopt;
    // Each offset must be the one in force at the instant it leads to. Say the offset falls from
    // 7200 to 3600 at 01:00 UTC: local 02:30 gives 00:30 and 01:30 UTC, and both fit. Local 03:30
    // with 7200 also gives 01:30 UTC, where 3600 holds, so it is not repeated.
    if (OffsetAtInstant(localSeconds - before) != before || OffsetAtInstant(localSeconds - after) != after) {
        return std::nullopt;
    }
    return Offsets{before, after};
}

// Whether the local value of an instant taken with this offset is the first occurrence of a repeated time.
bool IsFirstOfRepeated(std::int64_t localTicks, long offset) {
    const std::optional<Offsets> repeated =
        RepeatedOffsets(FloorDiv(localTicks - UnixEpochTicks, DateTime::TicksPerSecond));
    return repeated && offset == repeated->before;
}

// Offset of the local zone at a local wall-clock time (seconds since 1970 read as if they were UTC): for a
// repeated time the one of the occurrence asked for, otherwise one that maps back to the same wall-clock time
// when there is one.
long OffsetAtLocal(std::int64_t localSeconds, bool firstOfRepeated) {
    if (const std::optional<Offsets> repeated = RepeatedOffsets(localSeconds)) {
        return firstOfRepeated ? repeated->before : repeated->after;
    }
    // The first guess reads the local time as if it were UTC, and the second corrects it. Say the
    // offset rises from 3600 to 7200 at 01:00 UTC: local 01:30 gives 7200, then 3600, and the
    // third look confirms 3600.
    const long first = OffsetAtInstant(localSeconds);
    const long second = OffsetAtInstant(localSeconds - first);
    if (second == first) return first;
    const long third = OffsetAtInstant(localSeconds - second);
    // A time skipped when clocks go forward has no fitting offset. Local 02:30 in that same change
    // gives 7200, 3600, 7200, so the first guess is returned.
    return third == second ? second : first;
}

// Writes from the right and pads with zeros, so 5 in width 2 gives "05". The value must not be
// negative and the width must not exceed the buffer's 8.
void AppendDigits(std::string& out, int value, int width) {
    char buffer[8];
    for (int i = width - 1; i >= 0; --i) {
        buffer[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buffer, width);
}

// Two digits at text[at]; -1 when they are not digits.
int TwoDigits(std::string_view text, std::size_t at) {
    // As unsigned, a character below '0' wraps to a huge number, so one comparison with 9 catches
    // both sides. The caller must make sure that both positions exist.
    const unsigned a = static_cast<unsigned char>(text[at]) - '0';
    const unsigned b = static_cast<unsigned char>(text[at + 1]) - '0';
    if (a > 9 || b > 9) return -1;
    return static_cast<int>(a * 10 + b);
}

// Returns a copy, because a later call to nl_langinfo may overwrite the text it points to.
std::string LocaleName(nl_item item) {
    const char* name = nl_langinfo(item);
    std::string_view view = name ? name : "";
    // Locale data comes in the locale's code set; keep the program's text valid UTF-8.
    return Utf8::IsValid(view) ? std::string(view) : Utf8::Sanitize(view);
}

// The current culture's time separator.
std::string TimeSeparator() { return detail::TimeSeparatorOf(LocaleName(T_FMT), LocaleName(T_FMT_AMPM)); }

}  // namespace

DateTime DateTime::Now() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return detail::LocalAtUnixTime(now.tv_sec, now.tv_nsec);
}

// Builds a value from separate fields, or returns nullopt if one is out of range. The month is
// checked before the day because DaysInMonth indexes by it. Second 60 is refused, so leap seconds
// cannot be expressed.
std::optional<DateTime> DateTime::FromFields(int year, int month, int day, int hour, int minute, int second,
                                             std::int64_t fractionTicks, DateTimeKind kind) {
    if (year < 1 || year > 9999 || month < 1 || month > 12) return std::nullopt;
    if (day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return std::nullopt;
    if (fractionTicks < 0 || fractionTicks >= TicksPerSecond) return std::nullopt;
    // DaysFromCivil returns 64 bits and the tick constants are 64-bit too, so no product is
    // computed in int.
    const std::int64_t ticks = DaysFromCivil(year, month, day) * TicksPerDay + hour * TicksPerHour +
                               minute * TicksPerMinute + second * TicksPerSecond + fractionTicks;
    return DateTime{ticks, kind};
}

// Each date accessor converts the day number anew. Code that needs several date parts calls
// CivilFromDays once instead, as AppendIso does.
int DateTime::Year() const { return CivilFromDays(Ticks / TicksPerDay).year; }
int DateTime::Month() const { return CivilFromDays(Ticks / TicksPerDay).month; }
int DateTime::Day() const { return CivilFromDays(Ticks / TicksPerDay).day; }
int DateTime::Hour() const { return static_cast<int>(Ticks / TicksPerHour % 24); }
int DateTime::Minute() const { return static_cast<int>(Ticks / TicksPerMinute % 60); }
int DateTime::Second() const { return static_cast<int>(Ticks / TicksPerSecond % 60); }
std::int64_t DateTime::FractionTicks() const { return Ticks % TicksPerSecond; }
// 0001-01-01 was a Monday.
int DateTime::DayOfWeek() const { return static_cast<int>((Ticks / TicksPerDay + 1) % 7); }

namespace detail {

// Turns a Unix time into local wall-clock ticks. Nanoseconds below a full tick are cut off.
DateTime LocalAtUnixTime(std::int64_t seconds, std::int64_t nanoseconds) {
    const std::int64_t utc = UnixEpochTicks + seconds * DateTime::TicksPerSecond + nanoseconds / 100;
    const long offset = OffsetAtInstant(seconds);
    std::int64_t local = utc + std::int64_t(offset) * DateTime::TicksPerSecond;
    // Near either end of the range the offset could push the value outside it, so it is held at
    // the limit.
    if (local < 0) local = 0;
    if (local > DateTime::MaxTicks) local = DateTime::MaxTicks;
    // The wall-clock time alone cannot tell the two passes of a repeated hour apart, so the flag
    // is stored with it; AppendIso needs it to write the right offset.
    return DateTime{local, DateTimeKind::Local, IsFirstOfRepeated(local, offset)};
}

// Returns the literal text between the first time field and the conversion after it: "%H.%M.%S"
// gives ".". Formats that show no such text fall back to ":".
std::string TimeSeparatorOf(std::string_view format, std::string_view twelveHourFormat) {
    const auto isTimeField = [](char c) {
        return c == 'H' || c == 'I' || c == 'k' || c == 'l' || c == 'M' || c == 'S';
    };
    std::string separator;
    bool afterField = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            // Text before the first time field, such as a prefix, is not part of the separator.
            if (afterField) separator += format[i];
            continue;
        }
        // A conversion: flags, a width and an E or O modifier may stand before its letter.
        ++i;
        while (i < format.size() && std::string_view("_-0^#").find(format[i]) != std::string_view::npos) ++i;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
        if (i < format.size() && (format[i] == 'E' || format[i] == 'O')) ++i;
        if (i == format.size()) break;
        const char conversion = format[i];
        if (afterField) {
            // "%%" stands for a percent sign, which is literal text and so belongs to the
            // separator.
            if (conversion == '%') {
                separator += '%';
                continue;
            }
            // If what follows is no time field, as in "%H %p", the collected text does not
            // separate hours from minutes and ":" is used.
            return isTimeField(conversion) ? separator : ":";
        }
        if (isTimeField(conversion)) {
            afterField = true;
        } else if (conversion == 'T' || conversion == 'R') {
            // These two conversions are defined with colons.
            return ":";
        } else if (conversion == 'r') {
            // This conversion stands for the locale's twelve-hour format, so the search goes on
            // there. The empty second argument ends the recursion: another such conversion inside
            // would search an empty format and get ":".
            return TimeSeparatorOf(twelveHourFormat, {});
        }
    }
    return ":";
}

// Appends the value without clearing out, with the offset worked out from the current local zone
// rather than stored in the value.
void AppendIso(std::string& out, const DateTime& value) {
    const Civil date = CivilFromDays(value.Ticks / DateTime::TicksPerDay);
    // The longest form, such as 2024-03-05T14:07:09.1234567+01:00, takes 33 characters.
    char buffer[40];
    char* p = buffer;
    auto put = [&p](int v, int width) {
        for (int i = width - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        p += width;
    };
    put(date.year, 4);
    *p++ = '-';
    put(date.month, 2);
    *p++ = '-';
    put(date.day, 2);
    const std::int64_t timeOfDay = value.Ticks % DateTime::TicksPerDay;
    const int seconds = static_cast<int>(timeOfDay / DateTime::TicksPerSecond);
    *p++ = 'T';
    put(seconds / 3600, 2);
    *p++ = ':';
    put(seconds / 60 % 60, 2);
    *p++ = ':';
    put(seconds % 60, 2);
    // A whole second gets no fraction at all. Otherwise trailing zeros are dropped and the width
    // shrinks with them: 1,200,000 ticks become ".12", and 500 ticks become ".00005", with put
    // supplying the leading zeros.
    if (std::int64_t fraction = timeOfDay % DateTime::TicksPerSecond) {
        int digits = 7;
        while (fraction % 10 == 0) {
            fraction /= 10;
            --digits;
        }
        *p++ = '.';
        put(static_cast<int>(fraction), digits);
    }
    // A value that is neither UTC nor local ends without a zone.
    if (value.Kind == DateTimeKind::Utc) {
        *p++ = 'Z';
    } else if (value.Kind == DateTimeKind::Local) {
        const long offset = OffsetAtLocal(FloorDiv(value.Ticks - UnixEpochTicks, DateTime::TicksPerSecond),
                                          value.FirstOfRepeated);
        // The sign is written separately, so the minutes come from the absolute offset: -12,600
        // seconds give 210 minutes and "-03:30".
        const long minutes = (offset < 0 ? -offset : offset) / 60;
        *p++ = offset < 0 ? '-' : '+';
        put(static_cast<int>(minutes / 60), 2);
        *p++ = ':';
        put(static_cast<int>(minutes % 60), 2);
    }
    out.append(buffer, static_cast<std::size_t>(p - buffer));
}

}  // namespace detail

std::string ToIsoString(const DateTime& value) {
    std::string out;
    detail::AppendIso(out, value);
    return out;
}

// Accepts a date alone, or a date and time with optional seconds, fraction and zone. Each length
// test comes before the characters it covers are read.
std::optional<DateTime> ParseIso(std::string_view text) {
    const std::size_t n = text.size();
    if (n < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const int yh = TwoDigits(text, 0), yl = TwoDigits(text, 2);
    const int month = TwoDigits(text, 5), day = TwoDigits(text, 8);
    if (yh < 0 || yl < 0 || month < 0 || day < 0) return std::nullopt;
    const int year = yh * 100 + yl;
    // A date alone means midnight, with the default kind.
    if (n == 10) return DateTime::FromFields(year, month, day, 0, 0, 0);

    if (n < 16 || text[10] != 'T' || text[13] != ':') return std::nullopt;
    const int hour = TwoDigits(text, 11), minute = TwoDigits(text, 14);
    if (hour < 0 || minute < 0) return std::nullopt;
    int second = 0;
    std::int64_t fraction = 0;
    std::size_t pos = 16;
    if (pos < n && text[pos] == ':') {
        if (n < 19) return std::nullopt;
        second = TwoDigits(text, 17);
        if (second < 0) return std::nullopt;
        pos = 19;
        if (pos < n && text[pos] == '.') {
            ++pos;
            std::size_t digits = 0;
            std::int64_t scale = DateTime::TicksPerSecond;
            while (pos < n && text[pos] >= '0' && text[pos] <= '9') {
                // Up to 16 fraction digits are accepted, but only the first seven count. The rest
                // are cut off, not rounded: ".12345678" gives 1,234,567 ticks.
                if (++digits > 16) return std::nullopt;
                if (digits <= 7) {
                    scale /= 10;
                    // scale is the worth of the current digit: for ".5" it has dropped to
                    // 1,000,000, which gives 5,000,000 ticks, half a second.
                    fraction += (text[pos] - '0') * scale;
                }
                ++pos;
            }
            if (pos == n && digits == 0) return std::nullopt;
        }
    }
    std::optional<DateTime> fields = DateTime::FromFields(year, month, day, hour, minute, second, fraction);
    if (!fields) return std::nullopt;
    // With no zone the fields stand as written and the kind stays the default.
    if (pos == n) return fields;

    const char zone = text[pos];
    if (zone == 'Z') {
        if (pos + 1 != n) return std::nullopt;
        fields->Kind = DateTimeKind::Utc;
        return fields;
    }
    if (zone != '+' && zone != '-') return std::nullopt;
    if (pos + 3 > n) return std::nullopt;
    const int offsetHours = TwoDigits(text, pos + 1);
    int offsetMinutes = 0;
    // Hours alone, as in "+01", are enough. With minutes the colon is required, so "+0100" is
    // refused.
    if (pos + 3 == n) {
    } else if (pos + 6 == n && text[pos + 3] == ':') {
        offsetMinutes = TwoDigits(text, pos + 4);
    } else {
        return std::nullopt;
    }
    // Offsets run up to 14:00 either way. The tests below zero also catch the -1 that TwoDigits
    // returns for characters that are not digits.
    if (offsetHours < 0 || offsetHours > 14 || offsetMinutes < 0 || offsetMinutes > 59) return std::nullopt;
    if (offsetHours == 14 && offsetMinutes != 0) return std::nullopt;
    const std::int64_t offset =
        (offsetHours * TicksPerHour + offsetMinutes * TicksPerMinute) * (zone == '-' ? -1 : 1);
    // Taking off the written offset gives UTC: 14:07:09+01:00 becomes 13:07:09. The steps below
    // move that to the local zone, so where the offset is +05:30 the result reads 18:37:09, and
    // the sender's own offset is not kept.
    const std::int64_t instant = fields->Ticks - offset;
    // 0001-01-01T00:00:00+01:00 would lie before the first tick. Such values are refused here,
    // whereas LocalAtUnixTime holds them at the limit.
    if (instant < 0 || instant > DateTime::MaxTicks) return std::nullopt;
    const std::int64_t unixSeconds = FloorDiv(instant - UnixEpochTicks, DateTime::TicksPerSecond);
    const long localOffset = OffsetAtInstant(unixSeconds);
    const std::int64_t local = instant + std::int64_t(localOffset) * DateTime::TicksPerSecond;
    if (local < 0 || local > DateTime::MaxTicks) return std::nullopt;
    return DateTime{local, DateTimeKind::Local, IsFirstOfRepeated(local, localOffset)};
}

// Always whole seconds and no zone, so the fraction and the kind are lost in this form.
std::string ToStampString(const DateTime& value) {
    const Civil date = CivilFromDays(value.Ticks / DateTime::TicksPerDay);
    std::string out;
    out.reserve(19);
    AppendDigits(out, date.year, 4);
    out += '-';
    AppendDigits(out, date.month, 2);
    out += '-';
    AppendDigits(out, date.day, 2);
    out += ' ';
    AppendDigits(out, value.Hour(), 2);
    out += ':';
    AppendDigits(out, value.Minute(), 2);
    out += ':';
    AppendDigits(out, value.Second(), 2);
    return out;
}

std::optional<DateTime> ParseStamp(std::string_view text) {
    // The exact length comes first, which makes the fixed positions below valid. No part is
    // optional, unlike in ParseIso.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':') {
        return std::nullopt;
    }
    // The year is read as two pairs, 20 and 24 for 2024, and joined again in the call below.
    const int fields[7] = {TwoDigits(text, 0),  TwoDigits(text, 2),  TwoDigits(text, 5), TwoDigits(text, 8),
                           TwoDigits(text, 11), TwoDigits(text, 14), TwoDigits(text, 17)};
    for (const int f : fields) {
        if (f < 0) return std::nullopt;
    }
    return DateTime::FromFields(fields[0] * 100 + fields[1], fields[2], fields[3], fields[4], fields[5],
                                fields[6]);
}

// Gives, for example, "March 05, 14:07" in an English locale; the year is not shown.
std::string FormatLongDisplay(const DateTime& value) {
    // glibc's MON_n is the month name as it stands beside a day number.
    std::string out = LocaleName(static_cast<nl_item>(MON_1 + value.Month() - 1));
    out += ' ';
    AppendDigits(out, value.Day(), 2);
    out += ", ";
    AppendDigits(out, value.Hour(), 2);
    out += TimeSeparator();
    AppendDigits(out, value.Minute(), 2);
    return out;
}

std::string FormatShortDisplay(const DateTime& value) {
    // ABDAY_1 is Sunday, which matches DayOfWeek returning 0 for Sunday. 2024-03-05 gives 2,
    // Tuesday.
    std::string out = LocaleName(static_cast<nl_item>(ABDAY_1 + value.DayOfWeek()));
    out += ", ";
    // Looked up once, because each call queries the locale twice and parses its format.
    const std::string separator = TimeSeparator();
    AppendDigits(out, value.Hour(), 2);
    out += separator;
    AppendDigits(out, value.Minute(), 2);
    out += separator;
    AppendDigits(out, value.Second(), 2);
    return out;
}

std::string FormatGeneral(const DateTime& value) {
    struct tm fields = {};
    // struct tm counts years from 1900 and months from 0.
    fields.tm_year = value.Year() - 1900;
    fields.tm_mon = value.Month() - 1;
    fields.tm_mday = value.Day();
    fields.tm_hour = value.Hour();
    fields.tm_min = value.Minute();
    fields.tm_sec = value.Second();
    fields.tm_wday = value.DayOfWeek();
    // A negative value tells the C library that it is not known whether summer time applies.
    fields.tm_isdst = -1;
    char buffer[128];
    // strftime returns 0 when the text does not fit, and the result is then empty.
    const std::size_t length = strftime(buffer, sizeof buffer, "%x %X", &fields);
    const std::string_view view(buffer, length);
    return Utf8::IsValid(view) ? std::string(view) : Utf8::Sanitize(view);
}

}  // namespace Json
