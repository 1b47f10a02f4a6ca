// Tests of the type map and of reading records, lists and maps through SerializationHandler.
#include "messages/serialization_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "messages/json/zone_for_test.h"

namespace {

using Json::DateTime;
using Json::DateTimeKind;
using SerializationHandler::Deserialize;
using SerializationHandler::Serialize;

// A text that reads as null gives an empty optional. The expectation then records the text, and
// the throw ends the test, because a failed EXPECT_TRUE alone would let the code go on to
// dereference nothing.
template <class T>
T Read(std::string_view text) {
    std::optional<T> value = Deserialize<T>(text);
    EXPECT_TRUE(value) << text;
    return value ? std::move(*value) : throw std::runtime_error("absent");
}

TEST(SerializationHandlerTest, ChatMessageMembers) {
    // One text covers several rules at once: member names match by exact case, a repeated name
    // overwrites the earlier value, an escape is decoded to UTF-8 bytes, and the undeclared Extra
    // is skipped together with its nested content.
    const IncomingMessage read = Read<IncomingMessage>(
        R"({"type":"x","Username":"a","Username":"ann","Message":"h\u00e9","Sent":"2024-03-05T14:07:09Z","Extra":[{"deep":[1,2,{}]}]})");
    EXPECT_EQ(read.Type, "IncomingMessage");  // the lower-case member is another name
    EXPECT_EQ(read.Username, "ann");          // the last repeat wins
    EXPECT_EQ(read.Message, "h\xC3\xA9");
    EXPECT_EQ(read.Sent, *DateTime::FromFields(2024, 3, 5, 14, 7, 9, 0, DateTimeKind::Utc));

    // An explicit null replaces the preset Type, while a missing Type leaves it in place, as the
    // last expectation of this test shows.
    const MessageOutgoing absentType = Read<MessageOutgoing>(R"({"Type":null})");
    EXPECT_FALSE(absentType.Type);
    // Going through IncomingMessage and back sets Type anew, so even a record whose Type was
    // absent ends up with the name of the class it was converted to.
    EXPECT_EQ(MessageOutgoing(IncomingMessage(absentType)).Type, "MessageOutgoing");
    EXPECT_EQ(Read<MessageOutgoing>("{}").Sent, DateTime{});
    EXPECT_EQ(Read<MessageOutgoing>("{}").Type, "MessageOutgoing");
}

TEST(SerializationHandlerTest, NullTextGivesTheAbsentValue) {
    // The spaces around null are accepted. The text "null" is valid input with no value, unlike an
    // absent text, which throws std::invalid_argument.
    EXPECT_FALSE(Deserialize<IncomingMessage>(" null "));
    EXPECT_FALSE(Deserialize<ConnectRequest>("null"));
    EXPECT_FALSE(Deserialize<CustomDict>("null"));
    EXPECT_FALSE(Deserialize<RoomList>("null"));
}

TEST(SerializationHandlerTest, ConnectRequestIsReadWhole) {
    // The members come in another order than the one Serialize writes, which shows that they are
    // matched by name and not by position.
    const ConnectRequest request = Read<ConnectRequest>(
        R"({"RequestMade":"2024-03-05T14:07:09Z","Type":"ConnectRequest","Username":"ann"})");
    EXPECT_EQ(request.Username(), "ann");
    EXPECT_EQ(request.RequestMade().Kind, DateTimeKind::Utc);
    EXPECT_EQ(Json::ToIsoString(request.RequestMade()), "2024-03-05T14:07:09Z");
    // A missing RequestMade leaves the default DateTime, but an explicit null is an error, as the
    // table of wrong kinds checks.
    EXPECT_EQ(Read<ConnectRequest>(R"({"Username":"ann"})").RequestMade(), DateTime{});
    EXPECT_FALSE(Read<ConnectRequest>("{}").Username());
    EXPECT_FALSE(Read<ConnectRequest>(R"({"username":"ann"})").Username());
}

TEST(SerializationHandlerTest, FilledRecordsKeepTheirPresets) {
    const RoomAssignment onlyRoom = Read<RoomAssignment>(R"({"RoomName":"Tech Talk"})");
    EXPECT_EQ(onlyRoom.Type, "RoomAssignment");
    EXPECT_FALSE(onlyRoom.Username);
    EXPECT_EQ(onlyRoom.RoomName, "Tech Talk");
    // Null clears the preset Type, whereas the text above without a Type kept it.
    EXPECT_FALSE(Read<RoomAssignment>(R"({"RoomName":"Tech Talk","Type":null})").Type);

    EXPECT_FALSE(Read<RoomMoveResponse>(R"({"Status":"GOOD"})").MessageHistory);
    // A null inside the list stays as an empty element, so the history has two entries. A missing
    // MessageHistory, as in the text before, leaves the whole list absent.
    const RoomMoveResponse lines = Read<RoomMoveResponse>(R"({"MessageHistory":["a",null]})");
    ASSERT_TRUE(lines.MessageHistory);
    EXPECT_EQ(*lines.MessageHistory, (RoomMoveResponse::History{"a", std::nullopt}));

    const RoomDefinedSchema layout = Read<RoomDefinedSchema>(R"({"udpport":"5000","voicerooms":null})");
    EXPECT_EQ(layout.udpport, "5000");
    // rooms was not in the text and is present but empty, so the record presets it. voicerooms was
    // given as null, which removes the list altogether.
    EXPECT_TRUE(layout.rooms && layout.rooms->empty());
    EXPECT_FALSE(layout.voicerooms);

    const LoginResponse login = Read<LoginResponse>("{}");
    EXPECT_FALSE(login.success());
    EXPECT_FALSE(login.token());
    // This record does not take the capitalised Username, while AccountVerificationAttempt below
    // does. The exact spelling belongs to each record and cannot be carried over from one to
    // another.
    EXPECT_FALSE(Read<LoginAttempt>(R"({"Username":"u","Password":"p"})").username());
    const AccountVerificationAttempt verification =
        Read<AccountVerificationAttempt>(R"({"VerificationCode":"c","Username":"u"})");
    // The output order is fixed by the record: VerificationCode came first in the text and is
    // written second.
    EXPECT_EQ(Serialize(verification), R"({"Username":"u","VerificationCode":"c"})");
}

TEST(SerializationHandlerTest, ListsAndNestedRecordsRoundTrip) {
    // The second element shows two losses on a round trip: "Name" does not match "name", so name
    // is written as null, and the undeclared port is dropped. The null element keeps its place in
    // the list.
    const char* text = R"([{"name":"A"},{"Name":"B","description":"d","port":5},null])";
    EXPECT_EQ(Serialize(Read<RoomList>(text)),
              R"([{"name":"A","description":null},{"name":null,"description":"d"},null])");
    EXPECT_TRUE(Read<VoiceroomList>("[]").empty());

    // -2147483648 is the lowest 32-bit integer and must come back unchanged. The members missing
    // from the text are written as null, not left out.
    const PublicServersList servers = Read<PublicServersList>(R"({"Servers":[null,{"Port":-2147483648}]})");
    EXPECT_EQ(
        Serialize(servers),
        R"({"Servers":[null,{"ID":null,"Name":null,"Description":null,"IP":null,"Port":-2147483648,"OwnerID":null}]})");
    EXPECT_FALSE(Read<PublicServersList>(R"({"servers":[]})").Servers);
}

TEST(SerializationHandlerTest, WrongKindsAreJsonErrors) {
    // Each row pairs a text with a lambda that captures nothing and so converts to a plain
    // function pointer. That lets different record types share one array, and Serialize gives them
    // all the same return type. Among the Port rows, 2147483648 is one above the 32-bit maximum,
    // while 3000.0 and 3e3 are refused for their notation although their values are whole.
    const std::pair<const char*, std::string (*)(std::string_view)> cases[] = {
#define CASE(T, text)                                                         \
    {                                                                         \
        text, [](std::string_view t) { return Serialize(Deserialize<T>(t)); } \
    }
        CASE(ConnectRequest, R"({"RequestMade":null})"),
        CASE(ConnectRequest, R"({"RequestMade":5})"),
        CASE(ConnectRequest, R"({"RequestMade":"yesterday"})"),
        CASE(ConnectRequest, R"({"Username":7})"),
        CASE(ConnectRequest, "[]"),
        CASE(ConnectRequest, R"("x")"),
        CASE(ConnectRequest, ""),
        CASE(IncomingMessage, R"({"Sent":null})"),
        CASE(IncomingMessage, R"({"Type":"IncomingMessage"} {})"),
        CASE(IncomingMessage, R"({"Type":"IncomingMessage"}x)"),
        CASE(IncomingMessage, R"({"Type":"IncomingMessage",})"),
        CASE(IncomingMessage, R"({"Message":"bad \uD800"})"),
        CASE(IncomingMessage, "{\"Message\":\"\xC3\x28\"}"),
        CASE(RoomMoveResponse, R"({"MessageHistory":[1]})"),
        CASE(RoomMoveResponse, R"({"MessageHistory":"a"})"),
        CASE(RoomDefinedSchema, R"({"udpport":5000})"),
        CASE(RoomDefinedSchema, R"({"rooms":[1]})"),
        CASE(RoomList, "{}"),
        CASE(RoomList, R"("x")"),
        CASE(RoomList, "[1]"),
        CASE(RoomList, R"([{"name":7}])"),
        CASE(ServerCredentials, R"({"Port":2147483648})"),
        CASE(ServerCredentials, R"({"Port":3000.0})"),
        CASE(ServerCredentials, R"({"Port":3e3})"),
        CASE(ServerCredentials, R"({"Port":"3000"})"),
        CASE(PublicServersList, R"({"Servers":{}})"),
        CASE(PublicServersList, R"({"Servers":[1]})"),
        CASE(LoginResponse, R"({"success":null})"),
        CASE(LoginResponse, R"({"success":"true"})"),
        CASE(LoginResponse, R"({"success":1})"),
        CASE(LoginResponse, "[]"),
        CASE(CustomDict, R"({"Type":"IncomingMessage","Sent":5})"),
        CASE(CustomDict, R"({"Type":{}})"),
        CASE(CustomDict, R"({"a":true})"),
        CASE(CustomDict, R"(["Type"])"),
        CASE(StrObjDict, R"({"a":[1,]})"),
#undef CASE
    };
    // JsonError must be the type thrown in every row. An std::invalid_argument from a missing type
    // map entry would fail the test unless JsonError derived from it.
    for (const auto& [text, read] : cases) EXPECT_THROW(read(text), Json::JsonError) << text;
}

TEST(SerializationHandlerTest, UndeclaredMembersObeyTheDepthLimit) {
    // Builds an object whose undeclared member x holds the given number of nested arrays, so the
    // total depth is that number plus one. Skipped content counts towards the limit too: 63 arrays
    // make 64 levels and pass, 64 arrays make 65 and throw.
    auto line = [](int arrays) {
        return R"({"Username":"ann","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    EXPECT_EQ(Read<IncomingMessage>(line(63)).Username, "ann");  // 64 levels with the outer object
    EXPECT_THROW(Deserialize<IncomingMessage>(line(64)), Json::JsonError);
}

TEST(SerializationHandlerTest, TypeMapOfTextToText) {
    const CustomDict line = Read<CustomDict>(
        R"({"Type":"IncomingMessage","Username":"ann","Message":"hi","Sent":"2024-03-05T14:07:09Z"})");
    EXPECT_EQ(line.Count(), 4u);
    EXPECT_EQ(*line.Find("Type"), "IncomingMessage");

    // The second Type overwrites the first instead of adding an entry, so three members in the
    // text give a count of 2.
    const CustomDict twice =
        Read<CustomDict>(R"({"Type":"IncomingMessage","x":null,"Type":"RoomAssignment"})");
    EXPECT_EQ(twice.Count(), 2u);
    EXPECT_EQ(twice.Entries()[0].first, "Type");  // keeps the place of its first occurrence
    EXPECT_EQ(*twice.Find("Type"), "RoomAssignment");
    // Find separates two cases: a null pointer means that the key is missing, and a pointer to an
    // empty optional means that the key is there with a null value.
    ASSERT_TRUE(twice.Find("x"));
    EXPECT_FALSE(*twice.Find("x"));

    EXPECT_FALSE(Read<CustomDict>(R"({"type":"IncomingMessage"})").Contains("Type"));
    EXPECT_EQ(Read<CustomDict>("{}").Count(), 0u);

    // Every text that reads as a map of texts also reads as a room move.
    EXPECT_EQ(Read<RoomAssignment>(R"({"Type":"RoomAssignment","Sent":"x","RoomName":"A"})").RoomName, "A");
}

TEST(SerializationHandlerTest, LargeMapsKeepTheLastValueAndFirstOrder) {
    // Writes the keys k0 to k39 twice, with the value "0" in the first round and "1" in the
    // second. Each pair ends in a comma, and the last comma is then replaced by the closing brace.
    std::string text = "{";
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 40; ++i)
            text += "\"k" + std::to_string(i) + "\":\"" + std::to_string(round) + "\",";
    }
    text.back() = '}';
    const CustomDict map = Read<CustomDict>(text);
    // The text holds 80 members, but the repeats must fold into 40 entries. Every value then comes
    // from the second round, while the order comes from the first.
    ASSERT_EQ(map.Count(), 40u);
    EXPECT_EQ(map.Entries()[39].first, "k39");
    for (int i = 0; i < 40; ++i) EXPECT_EQ(*map.Find("k" + std::to_string(i)), "1");
    EXPECT_FALSE(map.Find("k40"));
}

TEST(SerializationHandlerTest, TypeMapOfTextToAnyValue) {
    // A number keeps its original spelling, so 1.50 does not become 1.5. Text is decoded and
    // escaped again on writing, which is why the hex digits come back in upper case.
    const StrObjDict map = Read<StrObjDict>(R"({"n":1.50,"o":{"a":[true,null]},"z":null,"s":"\u00e9"})");
    EXPECT_EQ(map.Count(), 4u);
    EXPECT_TRUE(map.Find("z")->IsNull());
    EXPECT_EQ(map.Find("n")->RawNumber(), "1.50");
    EXPECT_EQ(Serialize(map), R"({"n":1.50,"o":{"a":[true,null]},"z":null,"s":"\u00E9"})");
}

// Adds nothing to its base, so that the test below can show that the lookup goes by the exact type
// and does not fall back to a registered base class.
struct DerivedMessage : IncomingMessage {};

TEST(SerializationHandlerTest, OnlyRegisteredTypesHaveAnEntry) {
    // Registering or removing a type changes this number, which the concurrency test at the end of
    // the file repeats.
    EXPECT_EQ(SerializationHandler::TypeMapSize(), 18u);
    try {
        Serialize(std::map<std::string, int>());
        FAIL();
    } catch (const std::invalid_argument& error) {
        // rfind with start position 0 can match only at the beginning, so a result of 0 means
        // "starts with". The rest of the type's spelling is left open.
        EXPECT_EQ(std::string(error.what()).rfind("No serializer context found for type std::map<", 0), 0u)
            << error.what();
    }
    EXPECT_THROW(Serialize(DerivedMessage()), std::invalid_argument);
    // This vector is the type of PublicServersList::Servers. Being a member of a registered record
    // does not make it readable on its own.
    EXPECT_THROW(Deserialize<std::vector<std::optional<ServerCredentials>>>("[]"), std::invalid_argument);
    EXPECT_THROW(Deserialize<IncomingMessage>(std::optional<std::string>()), std::invalid_argument);
    // The missing entry is reported first, also when the text is absent.
    try {
        Deserialize<std::map<std::string, int>>(std::optional<std::string>());
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()).rfind("No serializer context found for type std::map<", 0), 0u)
            << error.what();
    }
}

TEST(SerializationHandlerTest, ZoneOffsetsComeBackInLocalTime) {
    // In POSIX notation the sign is reversed: -1 places the zone named +01 one hour east of UTC.
    // The text's 10:00 at +02:00 is 08:00 UTC, hence 09:00 at +01:00 when written back.
    ZoneForTest zone("<+01>-1");
    const ConnectRequest request = Read<ConnectRequest>(R"({"RequestMade":"2024-01-01T10:00:00+02:00"})");
    EXPECT_EQ(request.RequestMade().Kind, DateTimeKind::Local);
    EXPECT_EQ(Serialize(request), R"({"Username":null,"RequestMade":"2024-01-01T09:00:00+01:00"})");
}

// Run in a fresh process so that these calls really are the first ones.
TEST(SerializationHandlerDeathTest, ConcurrentFirstCallsAllSucceed) {
    // The threadsafe style starts the test program again for the child process, so nothing run
    // earlier in this process has already used the type map.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::vector<std::thread> threads;
            std::atomic<int> good{0};
            for (int i = 0; i < 8; ++i) {
                threads.emplace_back([&good] {
                    // Each thread checks both a full result and the map size, so a thread that saw
                    // a partly filled map would not be counted. The child exits with 0 only if all
                    // eight were.
                    if (Serialize(RoomAssignment()) ==
                            R"({"Type":"RoomAssignment","Username":null,"RoomName":null})" &&
                        SerializationHandler::TypeMapSize() == 18) {
                        ++good;
                    }
                });
            }
            for (std::thread& t : threads) t.join();
            std::exit(good == 8 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
