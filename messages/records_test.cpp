// Tests of the records: exact JSON texts, conversions, display texts and value semantics.
#include <gtest/gtest.h>

#include <clocale>
#include <memory>

#include "messages/json/zone_for_test.h"
#include "messages/serialization_handler.h"

namespace {

using Json::DateTime;
using Json::DateTimeKind;
using SerializationHandler::Serialize;

// The result of FromFields is dereferenced without a check, so pass only fields that form a real
// date and time. The 0 is the fraction of a second in ticks.
DateTime At(int y, int mo, int d, int h, int mi, int s, DateTimeKind kind = DateTimeKind::Unspecified) {
    return *DateTime::FromFields(y, mo, d, h, mi, s, 0, kind);
}

class RecordsTest : public ::testing::Test {
protected:
    // The expected texts hold English day and month names. Setting the "C" locale before each test
    // keeps a locale chosen elsewhere in the process from changing them.
    void SetUp() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(RecordsTest, WritesExactTexts) {
    RoomMoveResponse good;
    good.Status = "GOOD";
    // One history covers a line with a real CR LF, an absent line and a plain one. In the raw
    // expected text \r\n is four characters, the JSON escapes, and the absent line is a bare null
    // in the array.
    good.MessageHistory = std::make_shared<RoomMoveResponse::History>(
        RoomMoveResponse::History{"ann: hi\r\n    #Tue, 14:07:09", std::nullopt, "b"});
    RoomMoveResponse bad;
    bad.Status = "BAD_ROOM_NAME";
    // A pointer to an empty list must give [], while the null pointer of a default
    // RoomMoveResponse gives null.
    bad.MessageHistory = std::make_shared<RoomMoveResponse::History>();

    RoomDefinedSchema layout;
    layout.name = "S";
    layout.description = "D";
    layout.rooms->push_back(rooms{"A", "a"});
    layout.udpport = "50123";
    RoomDefinedSchema noRooms;
    noRooms.rooms.reset();

    ServerCredentials entry;
    entry.ID = 7;
    entry.Name = "N";
    entry.Description = "D";
    entry.IP = "A";
    entry.Port = 3000;
    PublicServersList emptyList;
    // Servers is absent by default and is written as null; emplace makes it present but empty,
    // which gives [].
    emptyList.Servers.emplace();

    IncomingMessage chat;
    chat.Username = "ann";
    chat.Message = "caf\xC3\xA9 <b>";
    // A tick is 100 ns, so 1,234,500 ticks are 0.1234500 s. The text drops the trailing zeros and
    // gives .12345, and the Utc kind adds the Z that the Unspecified dates lack.
    chat.Sent = *DateTime::FromFields(2024, 3, 5, 14, 7, 9, 1'234'500, DateTimeKind::Utc);

    CustomDict map;
    map.Set("Type", "x");
    map.Set("k", std::nullopt);

    struct Case {
        std::string written, expected;
    } cases[] = {
        {Serialize(IncomingMessage()),
         R"({"Type":"IncomingMessage","Username":null,"Message":null,"Sent":"0001-01-01T00:00:00"})"},
        {Serialize(chat),
         R"({"Type":"IncomingMessage","Username":"ann","Message":"caf\u00E9 \u003Cb\u003E","Sent":"2024-03-05T14:07:09.12345Z"})"},
        {Serialize(MessageOutgoing()),
         R"({"Type":"MessageOutgoing","Username":null,"Message":null,"Sent":"0001-01-01T00:00:00"})"},
        {Serialize(std::optional<MessageOutgoing>()), "null"},
        {Serialize(RoomMoveResponse()), R"({"Type":"RoomMoveResponse","Status":null,"MessageHistory":null})"},
        {Serialize(bad), R"({"Type":"RoomMoveResponse","Status":"BAD_ROOM_NAME","MessageHistory":[]})"},
        {Serialize(good),
         R"({"Type":"RoomMoveResponse","Status":"GOOD","MessageHistory":["ann: hi\r\n    #Tue, 14:07:09",null,"b"]})"},
        {Serialize(RoomAssignment()), R"({"Type":"RoomAssignment","Username":null,"RoomName":null})"},
        {Serialize(ConnectRequest("ann", DateTime{})),
         R"({"Username":"ann","RequestMade":"0001-01-01T00:00:00"})"},
        {Serialize(RoomDefinedSchema()),
         R"({"name":null,"description":null,"rooms":[],"voicerooms":[],"udpport":null})"},
        {Serialize(layout),
         R"({"name":"S","description":"D","rooms":[{"name":"A","description":"a"}],"voicerooms":[],"udpport":"50123"})"},
        {Serialize(noRooms),
         R"({"name":null,"description":null,"rooms":null,"voicerooms":[],"udpport":null})"},
        {Serialize(RoomList{rooms{"A", std::nullopt}, std::nullopt}),
         R"([{"name":"A","description":null},null])"},
        {Serialize(std::optional<VoiceroomList>()), "null"},
        {Serialize(ServerCredentials()),
         R"({"ID":null,"Name":null,"Description":null,"IP":null,"Port":null,"OwnerID":null})"},
        {Serialize(entry), R"({"ID":7,"Name":"N","Description":"D","IP":"A","Port":3000,"OwnerID":null})"},
        {Serialize(PublicServersList()), R"({"Servers":null})"},
        {Serialize(emptyList), R"({"Servers":[]})"},
        {Serialize(AccountCreationRequest(std::nullopt, std::nullopt, std::nullopt)),
         R"({"Username":null,"Password":null,"Email":null})"},
        {Serialize(AccountVerificationAttempt("u", "c")), R"({"Username":"u","VerificationCode":"c"})"},
        {Serialize(LoginAttempt("u", std::nullopt)), R"({"username":"u","password":null})"},
        {Serialize(LoginResponse(true, std::nullopt)), R"({"success":true,"token":null})"},
        {Serialize(LoginResponse(false, "t")), R"({"success":false,"token":"t"})"},
        {Serialize(map), R"({"Type":"x","k":null})"},
        {Serialize(CustomDict()), "{}"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST_F(RecordsTest, ConversionsMapTheType) {
    // back is the type after the second conversion. This is not a full round trip:
    // "incomingmessage", a foreign type or an absent one goes out as plain MessageOutgoing and
    // returns as IncomingMessage.
    struct Case {
        std::optional<std::string> incoming, outgoing, back;
    } cases[] = {
        {"IncomingMessage", "MessageOutgoing", "IncomingMessage"},
        {"IncomingMessagePGPClearSigned", "MessageOutgoingPGPSigned", "IncomingMessagePGPClearSigned"},
        {"IncomingMessageToDisconnect", "MessageOutgoingDisconnect", "IncomingMessageToDisconnect"},
        {"incomingmessage", "MessageOutgoing", "IncomingMessage"},
        {"RoomAssignment", "MessageOutgoing", "IncomingMessage"},
        {std::nullopt, "MessageOutgoing", "IncomingMessage"},
    };
    for (const Case& c : cases) {
        IncomingMessage in;
        in.Type = c.incoming;
        in.Username = "ann";
        in.Sent = At(2024, 3, 5, 14, 7, 9, DateTimeKind::Utc);
        const MessageOutgoing out(in);
        EXPECT_EQ(out.Type, c.outgoing);
        EXPECT_EQ(out.Username, "ann");
        // Message was left unset, and the conversion must hand on that absence instead of making
        // an empty text of it.
        EXPECT_FALSE(out.Message);
        EXPECT_EQ(out.Sent, in.Sent);
        EXPECT_EQ(IncomingMessage(out).Type, c.back);
    }
    MessageOutgoing other;
    other.Type = "Whatever";
    EXPECT_EQ(IncomingMessage(other).Type, "IncomingMessage");
}

// type must not be null, because a std::string is built from it. A test that needs an absent Type
// resets it afterwards.
MessageOutgoing Outgoing(const char* type, std::optional<std::string> message, DateTime sent) {
    MessageOutgoing m;
    m.Type = type;
    m.Username = "ann";
    m.Message = std::move(message);
    m.Sent = sent;
    return m;
}

TEST_F(RecordsTest, DisplayTextByType) {
    // 4 March 2024 is a Monday, and so is 1 January of year 1, the default DateTime, which is why
    // both give "Mon" below.
    const DateTime monday = At(2024, 3, 4, 9, 5, 3);
    // The disconnect text leaves out the message "x". Both it and the signed text use the weekday
    // form however old the message is.
    EXPECT_EQ(Outgoing("MessageOutgoingDisconnect", "x", monday).ToString(),
              "    #ann disconnected Mon, 09:05:03");
    EXPECT_EQ(Outgoing("MessageOutgoingPGPSigned", "signed", monday).ToString(),
              "    #ann PGP signed message:\r\nsigned\r\n    #Mon, 09:05:03");
    // In plain chat the form of the date depends on the age. This date lies more than six days
    // back, so the month form is expected.
    EXPECT_EQ(Outgoing("MessageOutgoing", "hi", monday).ToString(), "ann: hi\r\n    #March 04, 09:05");
    EXPECT_EQ(Outgoing("MessageOutgoing", std::nullopt, DateTime{}).ToString(),
              "ann: \r\n    #January 01, 00:00");
    EXPECT_EQ(Outgoing("MessageOutgoingDisconnect", "x", DateTime{}).ToString(),
              "    #ann disconnected Mon, 00:00:00");
    EXPECT_EQ(Outgoing("RoomMoveResponse", "hi", monday).ToString(), "");
    MessageOutgoing absent = Outgoing("MessageOutgoing", "hi", monday);
    absent.Type.reset();
    EXPECT_EQ(absent.ToString(), "");
    // DisconnectMessage is called directly and works without a Type; the absent name leaves
    // nothing between # and the space.
    absent.Username.reset();
    EXPECT_EQ(absent.DisconnectMessage(), "    # disconnected Mon, 09:05:03");
}

TEST_F(RecordsTest, ChatDisplayUsesTheShortFormUpToSixDays) {
    const std::int64_t hour = 3600 * DateTime::TicksPerSecond;
    // The clock is read here and again inside ToString, so the cases need slack. An age of six
    // days less 60 s stays short unless the test stalls for a minute, and six days plus 1 s can
    // only grow older.
    const std::int64_t now = DateTime::Now().Ticks;
    struct Case {
        std::int64_t sentTicks;
        bool longForm;
    } cases[] = {
        {now - 3 * hour, false},
        {now - 6 * DateTime::TicksPerDay + 60 * DateTime::TicksPerSecond, false},
        {now - 6 * DateTime::TicksPerDay - DateTime::TicksPerSecond, true},
        {now + 30 * DateTime::TicksPerDay, false},  // a negative age
    };
    for (const Case& c : cases) {
        const DateTime sent{c.sentTicks};
        // The expected date comes from the same formatters, so this test pins which form is chosen
        // and leaves the exact wording to DisplayTextByType.
        const std::string date = c.longForm ? Json::FormatLongDisplay(sent) : Json::FormatShortDisplay(sent);
        EXPECT_EQ(Outgoing("MessageOutgoing", "hi", sent).ToString(), "ann: hi\r\n    #" + date);
    }
}

TEST_F(RecordsTest, AgeComparesTicksWhateverTheKind) {
    // A POSIX zone string counts hours west of UTC, so -2 puts local time two hours ahead.
    ZoneForTest zone("<+02>-2");
    const std::int64_t hour = 3600 * DateTime::TicksPerSecond;
    const std::int64_t utcNow = DateTime::Now().Ticks - 2 * hour;
    // Six days less one hour old in truth, but its UTC fields count two hours older on this server.
    const DateTime sent{utcNow - 6 * DateTime::TicksPerDay + hour, DateTimeKind::Utc};
    // Local now less sent is 2 h + 6 days - 1 h, thus 6 days and 1 hour, which passes the limit
    // and selects the long form. Converting sent to local time first would give 5 days 23 hours
    // and the short form.
    EXPECT_EQ(Outgoing("MessageOutgoing", "hi", sent).ToString(),
              "ann: hi\r\n    #" + Json::FormatLongDisplay(sent));
}

TEST_F(RecordsTest, TextForms) {
    RoomDefinedSchema layout;
    layout.name = "S";
    layout.description = "D";
    layout.rooms = RoomList{rooms{"A", "a"}, rooms{"B", "b"}};
    EXPECT_EQ(layout.ToString(), "S: D\r\nRooms\r\nA - a\r\nB - b\r\nVoicerooms\r\n");
    // Both headings stay when the lists are empty, and absent texts leave just the separators.
    EXPECT_EQ(RoomDefinedSchema().ToString(), ": \r\nRooms\r\nVoicerooms\r\n");

    ServerCredentials one, two;
    one.Name = "N1";
    one.Description = "D1";
    two.Name = "N2";
    two.Description = "D2";
    EXPECT_EQ(ServerCredentials().ToString(), " - ");
    PublicServersList list;
    list.Servers.emplace();
    EXPECT_EQ(list.ToString(), "");
    list.Servers->push_back(one);
    list.Servers->push_back(two);
    EXPECT_EQ(list.ToString(), "N1 - D1\r\nN2 - D2\r\n");

    RoomAssignment move;
    move.Username = "ann";
    move.RoomName = "Tech Talk";
    EXPECT_EQ(move.ToString(),
              "RoomAssignment { Type = RoomAssignment, Username = ann, RoomName = Tech Talk }");
    EXPECT_EQ(ConnectRequest("ann", At(2024, 3, 5, 14, 7, 9)).ToString(),
              "ConnectRequest { Username = ann, RequestMade = 03/05/24 14:07:09 }");
    // Absent values leave nothing after "= ", so two spaces stand before the closing brace.
    EXPECT_EQ(RoomMoveResponse().ToString(),
              "RoomMoveResponse { Type = RoomMoveResponse, Status = , MessageHistory =  }");
}

TEST_F(RecordsTest, ValueEquality) {
    // The first two requests share these ticks and differ only in kind. Equality ignores the kind,
    // so the hash must ignore it too, or equal records could land in different buckets.
    const std::int64_t ticks = At(2024, 3, 5, 14, 7, 9).Ticks;
    const ConnectRequest utc("ann", DateTime{ticks, DateTimeKind::Utc});
    const ConnectRequest unspecified("ann", DateTime{ticks});
    EXPECT_EQ(utc, unspecified);
    EXPECT_EQ(utc.GetHashCode(), unspecified.GetHashCode());
    EXPECT_NE(utc, ConnectRequest("Ann", DateTime{ticks}));
    EXPECT_NE(utc, ConnectRequest(std::nullopt, DateTime{ticks}));

    RoomMoveResponse a, b;
    a.Status = b.Status = "GOOD";
    a.MessageHistory = std::make_shared<RoomMoveResponse::History>(RoomMoveResponse::History{"x"});
    b.MessageHistory = std::make_shared<RoomMoveResponse::History>(RoomMoveResponse::History{"x"});
    EXPECT_NE(a, b);  // distinct lists with the same lines
    // The history is compared by its pointer and not by its lines, so sharing one list makes the
    // records equal.
    b.MessageHistory = a.MessageHistory;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.GetHashCode(), b.GetHashCode());

    const LoginAttempt first("ann", std::nullopt), second("ann", std::nullopt);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.GetHashCode(), second.GetHashCode());
    EXPECT_NE(first, LoginAttempt("Ann", std::nullopt));
    EXPECT_EQ(LoginResponse(true, "t"), LoginResponse(true, "t"));
    EXPECT_NE(LoginResponse(true, "t"), LoginResponse(false, "t"));
    EXPECT_NE(AccountCreationRequest("a", std::nullopt, std::nullopt),
              AccountCreationRequest("a", "", std::nullopt));

    RoomAssignment move;
    EXPECT_EQ(move, RoomAssignment());
    move.RoomName = "";
    EXPECT_NE(move, RoomAssignment());  // empty differs from absent
}

}  // namespace
