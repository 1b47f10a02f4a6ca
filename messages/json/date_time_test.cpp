// Tests of the date-and-time text forms, local-zone offsets and display patterns.
#include "messages/json/date_time.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "messages/json/zone_for_test.h"

namespace {

using Json::DateTime;
using Json::DateTimeKind;

// Dereferences the optional unchecked, so the fields passed must be valid. Field combinations
// meant to be refused go to FromFields directly.
DateTime At(int y, int mo, int d, int h, int mi, int s, std::int64_t fraction = 0,
            DateTimeKind kind = DateTimeKind::Unspecified) {
    return *DateTime::FromFields(y, mo, d, h, mi, s, fraction, kind);
}

TEST(DateTimeTest, CalendarFieldsAndBounds) {
    // Only Ticks is given, so Kind stays Unspecified and the expected text has no zone suffix.
    const DateTime max{DateTime::MaxTicks};
    EXPECT_EQ(Json::ToIsoString(max), "9999-12-31T23:59:59.9999999");
    EXPECT_EQ(At(9999, 12, 31, 23, 59, 59, 9'999'999).Ticks, DateTime::MaxTicks);
    // Tick 0 has to give 1 because 0 is Sunday, which fits (days + 1) % 7. For 2024-03-05 that is
    // (738'949 + 1) % 7 = 2.
    EXPECT_EQ(DateTime{}.DayOfWeek(), 1);               // 0001-01-01 was a Monday
    EXPECT_EQ(At(2024, 3, 5, 0, 0, 0).DayOfWeek(), 2);  // a Tuesday
    // 719'162 days of 864'000'000'000 ticks lie between 0001-01-01 and 1970-01-01. NowIsLocal uses
    // the same number to turn Unix seconds into ticks.
    EXPECT_EQ(At(1970, 1, 1, 0, 0, 0).Ticks, 621'355'968'000'000'000);
    const DateTime leap = At(2024, 2, 29, 13, 4, 5, 6);
    EXPECT_EQ(leap.Year(), 2024);
    EXPECT_EQ(leap.Month(), 2);
    EXPECT_EQ(leap.Day(), 29);
    EXPECT_EQ(leap.Hour(), 13);
    EXPECT_EQ(leap.Minute(), 4);
    EXPECT_EQ(leap.Second(), 5);
    EXPECT_EQ(leap.FractionTicks(), 6);
    // The full Gregorian leap rule is covered: 2023 is not divisible by 4, 1900 is divisible by
    // 100 but not by 400, and 2000 is divisible by 400.
    EXPECT_FALSE(DateTime::FromFields(2023, 2, 29, 0, 0, 0));
    EXPECT_FALSE(DateTime::FromFields(1900, 2, 29, 0, 0, 0));
    EXPECT_TRUE(DateTime::FromFields(2000, 2, 29, 0, 0, 0));
    EXPECT_FALSE(DateTime::FromFields(0, 1, 1, 0, 0, 0));
}

TEST(DateTimeTest, WritesIsoFormByKind) {
    // 1'234'500 ticks are 0.1234500 s, and the trailing zeros are dropped to leave .12345. A zero
    // fraction loses its point as well, while a single tick keeps its six leading zeros.
    const DateTime utc = At(2024, 3, 5, 14, 7, 9, 1'234'500, DateTimeKind::Utc);
    EXPECT_EQ(Json::ToIsoString(utc), "2024-03-05T14:07:09.12345Z");
    EXPECT_EQ(Json::ToIsoString(DateTime{utc.Ticks}), "2024-03-05T14:07:09.12345");
    EXPECT_EQ(Json::ToIsoString(DateTime{}), "0001-01-01T00:00:00");
    EXPECT_EQ(Json::ToIsoString(At(2024, 1, 1, 0, 0, 0, 5'000'000, DateTimeKind::Utc)),
              "2024-01-01T00:00:00.5Z");
    EXPECT_EQ(Json::ToIsoString(At(2024, 1, 1, 0, 0, 0, 1)), "2024-01-01T00:00:00.0000001");
    {
        // POSIX zone strings count the other way round from ISO offsets: the number is what is
        // added to local time to reach UTC, so "-1" is one hour east, +01:00. Each zone object has
        // its own block, so no two are alive together.
        ZoneForTest zone("<+01>-1");
        EXPECT_EQ(Json::ToIsoString(DateTime{utc.Ticks, DateTimeKind::Local}),
                  "2024-03-05T14:07:09.12345+01:00");
    }
    {
        ZoneForTest zone("<-05>5");
        EXPECT_EQ(Json::ToIsoString(DateTime{utc.Ticks, DateTimeKind::Local}),
                  "2024-03-05T14:07:09.12345-05:00");
    }
    {
        // A Local value at offset zero is written with +00:00; the Z suffix belongs to kind Utc,
        // even though both name the same instant.
        ZoneForTest zone("UTC0");
        EXPECT_EQ(Json::ToIsoString(DateTime{utc.Ticks, DateTimeKind::Local}),
                  "2024-03-05T14:07:09.12345+00:00");
    }
}

TEST(DateTimeTest, ReadsEveryAcceptedForm) {
    // Texts with an offset become local time, so the expected values hold only in a fixed zone. At
    // one hour east, 10:00+02:00 is 08:00 UTC and reads as 09:00, and 10:00+14:00 is 20:00 UTC of
    // the day before and reads as 21:00 on 31 December.
    ZoneForTest zone("<+01>-1");
    struct Case {
        const char* text;
        DateTime value;
    } cases[] = {
        {"2024-02-29", At(2024, 2, 29, 0, 0, 0)},
        {"2024-03-05T14:07", At(2024, 3, 5, 14, 7, 0)},
        {"2024-03-05T14:07:09", At(2024, 3, 5, 14, 7, 9)},
        {"2024-03-05T14:07:09.5", At(2024, 3, 5, 14, 7, 9, 5'000'000)},
        {"2024-03-05T14:07:09.123456789", At(2024, 3, 5, 14, 7, 9, 1'234'567)},  // no carry
        {"2024-03-05T14:07:09.9999999999999999", At(2024, 3, 5, 14, 7, 9, 9'999'999)},
        {"2024-03-05T14:07:09Z", At(2024, 3, 5, 14, 7, 9, 0, DateTimeKind::Utc)},
        {"2024-03-05T14:07Z", At(2024, 3, 5, 14, 7, 0, 0, DateTimeKind::Utc)},
        {"2024-03-05T14:07:09.Z", At(2024, 3, 5, 14, 7, 9, 0, DateTimeKind::Utc)},
        {"2024-01-01T10:00:00+02:00", At(2024, 1, 1, 9, 0, 0, 0, DateTimeKind::Local)},
        {"2024-01-01T10:00:00-05", At(2024, 1, 1, 16, 0, 0, 0, DateTimeKind::Local)},
        {"2024-01-01T10:00+14:00", At(2023, 12, 31, 21, 0, 0, 0, DateTimeKind::Local)},
        {"2024-01-01T10:00:00.25+01:00", At(2024, 1, 1, 10, 0, 0, 2'500'000, DateTimeKind::Local)},
    };
    for (const Case& c : cases) {
        const std::optional<DateTime> read = Json::ParseIso(c.text);
        // Ends the test on a refused text, since the next line dereferences the result.
        ASSERT_TRUE(read) << c.text;
        // Equality includes the kind, so this also checks that Z gives Utc, an offset gives Local,
        // and neither gives Unspecified.
        EXPECT_EQ(*read, c.value) << c.text;
    }
    // The offset that was read is not kept: the value holds only local ticks, and writing takes
    // the offset from the zone in force.
    EXPECT_EQ(Json::ToIsoString(*Json::ParseIso("2024-01-01T10:00:00+02:00")), "2024-01-01T09:00:00+01:00");
}

TEST(DateTimeTest, RejectsEveryOtherText) {
    // Several entries sit just past an accepted form: +14:00 is read but +14:30 is not, and a bare
    // point passes before Z but not at the end. The two texts at the edges of the calendar have
    // valid fields, but their UTC instants fall outside it: 0001-01-01T00:30+01:00 is half an hour
    // before tick 0, and 9999-12-31T23:00-05:00 is 04:00 in the year 10000.
    const char* rejected[] = {
        "",
        "2024",
        "2024-3-05",
        "24-03-05",
        "2023-02-29",
        "2024-13-01",
        "2024-00-10",
        "2024-04-31",
        "0000-01-01",
        "2024-03-05T24:00",
        "2024-03-05T14:60",
        "2024-03-05T14:07:60",
        "2024-03-05t14:07",
        "2024-03-05T14:07z",
        "2024-03-05 14:07",
        "2024-03-05T14",
        "2024-03-05T14:07:09.",
        "2024-03-05T14:07:09.12345678901234567",
        "2024-03-05T14:07+14:30",
        "2024-03-05T14:07+15",
        "2024-03-05T14:07+1",
        "2024-03-05T14:07+0100",
        "2024-03-05T14:07+01:60",
        "2024-03-05T14:07:09Z ",
        " 2024-03-05",
        "2024-03-05Z",
        "2024-03-05T14:07.5",
        "0001-01-01T00:30+01:00",
        "9999-12-31T23:00-05:00",
        "2024-03-05T14:07:09+01:00x",
    };
    for (const char* text : rejected) EXPECT_FALSE(Json::ParseIso(text)) << text;
}

TEST(DateTimeTest, StampFormRoundTrips) {
    // The fraction and the Utc kind are set so that their loss shows: the stamp carries neither,
    // and reading it back gives whole seconds of kind Unspecified.
    const DateTime value = At(2024, 3, 5, 14, 7, 9, 1234, DateTimeKind::Utc);
    EXPECT_EQ(Json::ToStampString(value), "2024-03-05 14:07:09");
    EXPECT_EQ(*Json::ParseStamp("2024-03-05 14:07:09"), At(2024, 3, 5, 14, 7, 9));
    for (const char* text : {"2024-03-05T14:07:09", "2024-03-05 14:07", "2024-02-30 00:00:00", "x"}) {
        EXPECT_FALSE(Json::ParseStamp(text)) << text;
    }
}

TEST(DateTimeTest, DisplayPatternsUseTheCultureNames) {
    // The locale belongs to the whole process, and the English names and the colon expected below
    // are those of "C".
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(Json::FormatShortDisplay(At(2024, 3, 4, 9, 5, 3)), "Mon, 09:05:03");
    EXPECT_EQ(Json::FormatLongDisplay(At(2024, 3, 5, 14, 7, 9)), "March 05, 14:07");
    EXPECT_EQ(Json::FormatShortDisplay(DateTime{}), "Mon, 00:00:00");
    EXPECT_EQ(Json::FormatLongDisplay(DateTime{}), "January 01, 00:00");
}

TEST(DateTimeTest, TimeSeparatorComesFromTheTimeFormat) {
    // Text before the first time field does not count, so "kl. " and a leading %Z are passed over.
    // %T and %R stand for formats with colons, %% is a literal percent sign, and O or - between
    // the percent sign and the letter does not hide a field. %p is not a time field, so "%H %p"
    // falls back to ":".
    const std::pair<const char*, const char*> cases[] = {
        {"%H:%M:%S", ":"},
        {"%T", ":"},
        {"%R", ":"},
        {"%H.%M.%S", "."},
        {"kl. %H.%M %z", "."},
        {"%Z %I:%M:%S %p", ":"},
        {"%OH:%OM:%OS", ":"},
        {"%-H h %M", " h "},
        {"%H%%%M", "%"},
        {"%H %p", ":"},
        {"", ":"},
        {"%r", "-"},
    };
    for (const auto& [format, separator] : cases) {
        // The twelve-hour format uses "-", which differs from the fallback ":", so the %r case
        // passes only if that format is really consulted.
        EXPECT_EQ(Json::detail::TimeSeparatorOf(format, "%I-%M-%S %p"), separator) << format;
    }
}

// A locale made for the test whose time format separates the fields with full stops.
TEST(DateTimeTest, DisplayPatternsUseTheCultureTimeSeparator) {
    // mkdtemp replaces the six X characters in place, so they must end the path and the string
    // must be writable.
    std::string folder = (std::filesystem::temp_directory_path() / "corvel-locale-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::string root = folder;
    {
        // The inner block closes the stream, so the whole source is on disk before localedef reads
        // it.
        std::ofstream source(root + "/dots.src");
        source << "LC_TIME\n"
                  "abday \"Sun\";\"Mon\";\"Tue\";\"Wed\";\"Thu\";\"Fri\";\"Sat\"\n"
                  "day \"Sunday\";\"Monday\";\"Tuesday\";\"Wednesday\";\"Thursday\";\"Friday\";"
                  "\"Saturday\"\n"
                  "abmon \"Jan\";\"Feb\";\"Mar\";\"Apr\";\"May\";\"Jun\";\"Jul\";\"Aug\";\"Sep\";\"Oct\";"
                  "\"Nov\";\"Dec\"\n"
                  "mon \"January\";\"February\";\"March\";\"April\";\"May\";\"June\";\"July\";\"August\";"
                  "\"September\";\"October\";\"November\";\"December\"\n"
                  "am_pm \"AM\";\"PM\"\n"
                  "d_t_fmt \"%a %b %e %H.%M.%S %Y\"\nd_fmt \"%m/%d/%y\"\n"
                  "t_fmt \"%H.%M.%S\"\nt_fmt_ampm \"%I.%M.%S %p\"\n"
                  "END LC_TIME\n";
    }
    // -c: the other categories are left out on purpose.
    const std::string command = "localedef -c -i '" + root + "/dots.src' '" + root + "/dots' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    // Success is judged by the compiled file and not by the exit status, because localedef can
    // report failure after mere warnings.
    const bool made = std::filesystem::exists(root + "/dots/LC_TIME");
    // The old value is copied because setenv may invalidate the pointer from getenv. The optional
    // keeps an unset variable apart from an empty one, so the cleanup can restore either state.
    std::optional<std::string> previousPath;
    if (const char* old = std::getenv("LOCPATH")) previousPath = old;
    // The C library looks for locales in the folders named by LOCPATH, so it has to be set before
    // setlocale is asked for "dots".
    setenv("LOCPATH", root.c_str(), 1);
    const bool set = made && std::setlocale(LC_TIME, "dots") != nullptr;
    if (set) {
        // EXPECT and not ASSERT: a mismatch must not leave the function before the locale, the
        // variable and the folder are put back.
        EXPECT_EQ(Json::FormatShortDisplay(At(2024, 3, 4, 9, 5, 3)), "Mon, 09.05.03");
        EXPECT_EQ(Json::FormatLongDisplay(At(2024, 3, 5, 14, 7, 9)), "March 05, 14.07");
    }
    std::setlocale(LC_TIME, "C");
    if (previousPath) {
        setenv("LOCPATH", previousPath->c_str(), 1);
    } else {
        unsetenv("LOCPATH");
    }
    std::filesystem::remove_all(root);
    // GTEST_SKIP returns from the test, so it comes after the cleanup.
    if (!set) GTEST_SKIP() << "localedef could not make a test locale here";
}

// The clocks go back at 01:00 UTC in Berlin (03:00 CEST to 02:00 CET) and at 06:00 UTC in New York (02:00 EDT
// to 01:00 EST): the local times of the hour before repeat.
TEST(DateTimeTest, ARepeatedLocalTimeIsWrittenWithTheOffsetOfItsInstant) {
    // In Berlin 00:30 UTC plus two hours and 01:30 UTC plus one hour both give 02:30, hence the
    // same ticks; only FirstOfRepeated tells them apart when the offset is written. Other rows
    // test the edges of the repeated hour, the skipped hour in March, and ordinary winter and
    // summer dates.
    struct Case {
        const char* zone;
        const char* read;
        const char* written;
    } cases[] = {
        {"Europe/Berlin", "2024-10-27T02:30:00+02:00", "2024-10-27T02:30:00+02:00"},
        {"Europe/Berlin", "2024-10-27T00:30:00+00:00", "2024-10-27T02:30:00+02:00"},
        {"Europe/Berlin", "2024-10-27T01:30:00+00:00", "2024-10-27T02:30:00+01:00"},
        {"Europe/Berlin", "2024-10-27T02:30:00+01:00", "2024-10-27T02:30:00+01:00"},
        {"Europe/Berlin", "2024-10-27T00:00:00+00:00", "2024-10-27T02:00:00+02:00"},
        {"Europe/Berlin", "2024-10-27T00:59:59.9+00:00", "2024-10-27T02:59:59.9+02:00"},
        {"Europe/Berlin", "2024-10-27T01:00:00+00:00", "2024-10-27T02:00:00+01:00"},
        {"Europe/Berlin", "2024-10-27T02:00:00+00:00", "2024-10-27T03:00:00+01:00"},
        {"Europe/Berlin", "2024-10-26T23:59:59+00:00", "2024-10-27T01:59:59+02:00"},
        {"Europe/Berlin", "2024-03-31T01:30:00+00:00", "2024-03-31T03:30:00+02:00"},
        {"Europe/Berlin", "2024-01-01T10:00:00+00:00", "2024-01-01T11:00:00+01:00"},
        {"America/New_York", "2024-11-03T05:30:00+00:00", "2024-11-03T01:30:00-04:00"},
        {"America/New_York", "2024-11-03T06:30:00+00:00", "2024-11-03T01:30:00-05:00"},
        {"America/New_York", "2024-11-03T01:30:00-04:00", "2024-11-03T01:30:00-04:00"},
        {"America/New_York", "2024-07-01T12:00:00+00:00", "2024-07-01T08:00:00-04:00"},
    };
    for (const Case& c : cases) {
        // The zone must stay in force for both calls: ParseIso uses it to reach local time and
        // ToIsoString to find the offset again.
        ZoneForTest zone(c.zone);
        const std::optional<DateTime> read = Json::ParseIso(c.read);
        ASSERT_TRUE(read) << c.read;
        // Compares text and not values, because == ignores FirstOfRepeated and would let the wrong
        // pass through.
        EXPECT_EQ(Json::ToIsoString(*read), c.written) << c.zone << " " << c.read;
    }

    ZoneForTest zone("Europe/Berlin");
    // The current time in each pass of the repeated hour (2024-10-27 00:30 and 01:30 UTC).
    EXPECT_EQ(Json::ToIsoString(Json::detail::LocalAtUnixTime(1'729'989'000, 0)),
              "2024-10-27T02:30:00+02:00");
    EXPECT_EQ(Json::ToIsoString(Json::detail::LocalAtUnixTime(1'729'992'600, 0)),
              "2024-10-27T02:30:00+01:00");
    // Equality stays ticks and kind.
    EXPECT_EQ(*Json::ParseIso("2024-10-27T02:30:00+02:00"), *Json::ParseIso("2024-10-27T02:30:00+01:00"));
    // A local value made from its fields alone is the second pass.
    EXPECT_EQ(Json::ToIsoString(At(2024, 10, 27, 2, 30, 0, 0, DateTimeKind::Local)),
              "2024-10-27T02:30:00+01:00");
}

TEST(DateTimeTest, NowIsLocal) {
    ZoneForTest zone("<+03>-3");
    const DateTime now = DateTime::Now();
    EXPECT_EQ(now.Kind, DateTimeKind::Local);
    const std::int64_t utcTicks =
        621'355'968'000'000'000 + std::int64_t(std::time(nullptr)) * DateTime::TicksPerSecond;
    // Ticks are subtracted as integers first, since values near 6e17 are too large for a double to
    // hold exactly. The 5 seconds allow for time() dropping fractions and being read slightly
    // after Now().
    EXPECT_NEAR(static_cast<double>(now.Ticks - utcTicks) / DateTime::TicksPerSecond, 3 * 3600.0, 5.0);
}

}  // namespace
