// DateTime: 100-nanosecond ticks since 0001-01-01 00:00:00 (proleptic Gregorian) up to the end of 9999,
// with a kind. Owns its ISO 8601 text form, the stored "yyyy-MM-dd HH:mm:ss" form and the display patterns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Json {

enum class DateTimeKind { Unspecified, Utc, Local };

struct DateTime {
    static constexpr std::int64_t TicksPerSecond = 10'000'000;
    static constexpr std::int64_t TicksPerDay = 864'000'000'000;
    static constexpr std::int64_t MaxTicks = 3'155'378'975'999'999'999;  // 9999-12-31 23:59:59.9999999

    std::int64_t Ticks = 0;
    DateTimeKind Kind = DateTimeKind::Unspecified;
    // Local values only: the wall-clock time occurs twice, where the clocks go back, and this value is its
    // first occurrence, written with the offset from before the change. Clear, a repeated time is the second.
    bool FirstOfRepeated = false;

    // The current local date and time of the server (kind Local).
    static DateTime Now();
    // From calendar fields; nullopt when a field is out of range.
    static std::optional<DateTime> FromFields(int year, int month, int day, int hour, int minute, int second,
                                              std::int64_t fractionTicks = 0,
                                              DateTimeKind kind = DateTimeKind::Unspecified);

    int Year() const;
    int Month() const;  // 1..12
    int Day() const;    // 1..31
    int Hour() const;   // 0..23
    int Minute() const;
    int Second() const;
    std::int64_t FractionTicks() const;  // 0..9'999'999
    int DayOfWeek() const;               // 0 = Sunday

    // Same ticks and same kind; which occurrence of a repeated time does not count.
    friend bool operator==(const DateTime& a, const DateTime& b) {
        return a.Ticks == b.Ticks && a.Kind == b.Kind;
    }
};

// ISO 8601 extended form as the JSON text carries it (without the quotation marks):
// YYYY-MM-DDThh:mm:ss[.f{1,7}][Z|+hh:mm] (the offset is the local zone's at that value).
std::string ToIsoString(const DateTime& value);

// Reads every accepted form; nullopt for any rejected text. An offset converts the instant to local time.
std::optional<DateTime> ParseIso(std::string_view text);

// "yyyy-MM-dd HH:mm:ss", the stored time stamp text; the fields as they are, no zone, no fraction.
std::string ToStampString(const DateTime& value);
// Reads "yyyy-MM-dd HH:mm:ss" back (kind Unspecified); nullopt when malformed.
std::optional<DateTime> ParseStamp(std::string_view text);

// The two display patterns of history lines, in the current culture (the process locale):
// "MMMM dd, HH:mm" and "ddd, HH:mm:ss", where ":" stands for the culture's time separator.
std::string FormatLongDisplay(const DateTime& value);   // MMMM dd, HH:mm
std::string FormatShortDisplay(const DateTime& value);  // ddd, HH:mm:ss
// The general date-and-time form of the current culture: its date form, a space, its time form.
std::string FormatGeneral(const DateTime& value);

namespace detail {
// The local value of an instant given as seconds and nanoseconds since 1970 (UTC); what Now() returns.
DateTime LocalAtUnixTime(std::int64_t seconds, std::int64_t nanoseconds);
// The time separator of a strftime time format: the text between its first time field (hours, minutes or
// seconds) and the next; ":" when no time field follows it. %r stands for the twelve-hour format.
std::string TimeSeparatorOf(std::string_view format, std::string_view twelveHourFormat);
// ToIsoString appending to a buffer.
void AppendIso(std::string& out, const DateTime& value);
}  // namespace detail

}  // namespace Json
