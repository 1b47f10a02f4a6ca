// Micro-benchmarks of the message hot path: reading a chat line (as the "Type" map and as IncomingMessage)
// and writing a relayed MessageOutgoing, each beside RapidJSON doing the same work on the same line.
#include <benchmark/benchmark.h>
#include <rapidjson/encodings.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "messages/serialization_handler.h"

namespace {

// A typical chat line: about 120 bytes, one non-ASCII character, a local time with its offset.
const std::string ChatLine = R"({"Type":"IncomingMessage","Username":"ann","Message":"See you at the caf)"
                             "\xC3\xA9"
                             R"( at ten","Sent":"2024-03-05T14:07:09.1234567+01:00"})";

// Without this flag RapidJSON copies string bytes without checking that they are valid UTF-8.
// ChatLine holds the two-byte sequence C3 A9, so the check has real work to do.
constexpr unsigned ReadFlags = rapidjson::kParseValidateEncodingFlag;

// ---- RapidJSON side: SAX into the same records, with the same member rules -------------------------------

// Shared rules: the top value must be an object (or null), nesting at most 64 levels.
template <class Derived>
struct RecordHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Derived> {
    // Number of objects and arrays now open. It is back at 0 once the top value has closed, which
    // RapidRead tests after the parse.
    int depth = 0;
    bool null = false;
    int field = -1;  // the member of the top object being read, -1 for an undeclared one

    // BaseReaderHandler sends booleans and numbers here. They are skipped inside a nested value or
    // under an undeclared member; for a declared member the false return makes the reader stop
    // with an error.
    bool Default() { return depth > 1 || field < 0; }
    // At the top level null is accepted and noted. One level down the derived handler decides
    // through SetNull, reached by static cast rather than a virtual call; deeper nulls are
    // skipped.
    bool Null() {
        if (depth == 0) return null = true;
        return depth > 1 || static_cast<Derived*>(this)->SetNull();
    }
    bool StartObject() { return Open(); }
    bool StartArray() { return depth > 0 && Open(); }
    // A declared member takes no object or array, so opening one directly under it fails. Under an
    // undeclared member the nesting is followed only to keep depth right: the 64th open level
    // passes and the 65th stops the parse.
    bool Open() {
        if (depth == 1 && field >= 0) return false;
        return ++depth <= 64;
    }
    // The comma expression lowers depth and then yields true. The reader reports an end only after
    // its matching start, so depth does not fall below 0.
    bool EndObject(rapidjson::SizeType) { return --depth, true; }
    bool EndArray(rapidjson::SizeType) { return --depth, true; }
};

struct IncomingMessageHandler : RecordHandler<IncomingMessageHandler> {
    IncomingMessage message;

    // Keys of nested objects must leave field alone. In {"x":{"Type":"a"}} field stays -1 for "x",
    // so the inner "Type" cannot overwrite the record's own. Names match by exact case.
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        if (depth != 1) return true;
        const std::string_view name(text, length);
        field = name == "Type" ? 0 : name == "Username" ? 1 : name == "Message" ? 2 : name == "Sent" ? 3 : -1;
        return true;
    }
    // Valid only while field is 0, 1 or 2, because the last branch takes whatever is left. Both
    // callers deal with -1 and 3 first.
    std::optional<std::string>* Text() {
        return field == 0 ? &message.Type : field == 1 ? &message.Username : &message.Message;
    }
    // Stores the text of a declared member; a name that occurs twice keeps its last value. A date
    // that ParseIso refuses fails the whole line.
    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (depth != 1 || field < 0) return true;
        if (field == 3) {
            const auto sent = Json::ParseIso(std::string_view(text, length));
            if (!sent) return false;
            message.Sent = *sent;
            return true;
        }
        Text()->emplace(text, length);
        return true;
    }
    // Sent is a plain DateTime with no absent state, so null is refused for it. For the texts,
    // null clears the value, including the default that Type starts with.
    bool SetNull() {
        if (field < 0) return true;
        if (field == 3) return false;
        Text()->reset();
        return true;
    }
};

// Reads a flat object whose values are texts or null. The members below hide those of the same
// name in RecordHandler, which is enough because the reader calls the concrete handler type.
struct CustomDictHandler : RecordHandler<CustomDictHandler> {
    CustomDict map;
    // Holds the name between the Key event and the value event that follows it.
    std::string key;

    // ChatLine has four members, so the map has room for them from the start.
    CustomDictHandler() { map.Reserve(4); }
    bool Default() { return false; }
    bool StartArray() { return false; }
    // Only the top object may open, so depth never passes 1 here and a nested object fails the
    // parse.
    bool StartObject() { return depth == 0 && Open(); }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        key.assign(text, length);
        // Marks each key as a declared one for the shared rules of RecordHandler.
        field = 0;
        return true;
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (depth != 1) return false;
        // The moved-from key is not read again before the next Key event assigns it.
        map.Set(std::move(key), std::string(text, length));
        return true;
    }
    bool SetNull() {
        map.Set(std::move(key), std::nullopt);
        return true;
    }
};

// A handler that returns false shows up here as a parse error. StringStream reads up to the
// terminating NUL, so the line must not contain one.
template <class Handler>
bool RapidRead(const std::string& line, Handler& handler) {
    rapidjson::Reader reader;
    rapidjson::StringStream stream(line.c_str());
    return !reader.Parse<ReadFlags>(stream, handler).IsError() && handler.depth == 0;
}

// An absent text becomes a JSON null, while an empty one becomes "".
template <class Writer>
void RapidString(Writer& writer, const std::optional<std::string>& text) {
    if (text) {
        writer.String(text->data(), static_cast<rapidjson::SizeType>(text->size()));
    } else {
        writer.Null();
    }
}

// The writer escapes every non-ASCII character as \uXXXX (ASCII target encoding); it has no way to escape
// the six HTML-sensitive characters, which the line does not contain.
std::string RapidWrite(const MessageOutgoing& message) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>> writer(buffer);
    // Kept between calls so that its storage is reused instead of being allocated for each
    // message.
    thread_local std::string date;
    writer.StartObject();
    writer.Key("Type");
    RapidString(writer, message.Type);
    writer.Key("Username");
    RapidString(writer, message.Username);
    writer.Key("Message");
    RapidString(writer, message.Message);
    writer.Key("Sent");
    // AppendIso appends, so without this the second call on a thread would write two dates in one
    // string.
    date.clear();
    Json::detail::AppendIso(date, message.Sent);
    writer.String(date.data(), static_cast<rapidjson::SizeType>(date.size()));
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// ChatLine is a non-null object, so the result can be dereferenced. Its Type "IncomingMessage"
// becomes "MessageOutgoing" in the conversion.
MessageOutgoing TypicalOutgoing() {
    return MessageOutgoing(*SerializationHandler::Deserialize<IncomingMessage>(ChatLine));
}

// ---- the cases ------------------------------------------------------------------------------------------

void ReadIncomingMessageOurs(benchmark::State& state) {
    for (auto _ : state) {
        auto message = SerializationHandler::Deserialize<IncomingMessage>(ChatLine);
        // Keeps the compiler from dropping a result that nothing else uses.
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ChatLine.size()));
}

void ReadIncomingMessageRapidJson(benchmark::State& state) {
    for (auto _ : state) {
        // The handler carries depth, field and the record itself, so each iteration needs a fresh
        // one.
        IncomingMessageHandler handler;
        // Marks the run as failed; RatioReporter then leaves it out of the ratios.
        if (!RapidRead(ChatLine, handler)) state.SkipWithError("RapidJSON rejected the line");
        benchmark::DoNotOptimize(handler.message);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ChatLine.size()));
}

void ReadTypeMapOurs(benchmark::State& state) {
    for (auto _ : state) {
        auto map = SerializationHandler::Deserialize<CustomDict>(ChatLine);
        benchmark::DoNotOptimize(map);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ChatLine.size()));
}

void ReadTypeMapRapidJson(benchmark::State& state) {
    for (auto _ : state) {
        CustomDictHandler handler;
        if (!RapidRead(ChatLine, handler)) state.SkipWithError("RapidJSON rejected the line");
        benchmark::DoNotOptimize(handler.map);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ChatLine.size()));
}

void WriteMessageOutgoingOurs(benchmark::State& state) {
    // Built before the loop so that only the writing is timed.
    const MessageOutgoing message = TypicalOutgoing();
    for (auto _ : state) {
        std::string text = SerializationHandler::Serialize(message);
        benchmark::DoNotOptimize(text);
    }
}

void WriteMessageOutgoingRapidJson(benchmark::State& state) {
    const MessageOutgoing message = TypicalOutgoing();
    for (auto _ : state) {
        std::string text = RapidWrite(message);
        benchmark::DoNotOptimize(text);
    }
}

// PrintRatios finds a pair by these function names: a common stem followed by "Ours" or
// "RapidJson". A renamed case drops out of the ratios without an error.
BENCHMARK(ReadIncomingMessageOurs);
BENCHMARK(ReadIncomingMessageRapidJson);
BENCHMARK(ReadTypeMapOurs);
BENCHMARK(ReadTypeMapRapidJson);
BENCHMARK(WriteMessageOutgoingOurs);
BENCHMARK(WriteMessageOutgoingRapidJson);

// Both sides must do the same work: the same record from the line, the same text from the record.
void CheckSameWork() {
    // Both handlers' results go through the same serialiser, so equal text means equal content.
    // The last comparison sets the two writers against each other on one message.
    IncomingMessageHandler incoming;
    CustomDictHandler map;
    if (!RapidRead(ChatLine, incoming) || !RapidRead(ChatLine, map))
        throw std::runtime_error("RapidJSON failed");
    const auto ours = SerializationHandler::Deserialize<IncomingMessage>(ChatLine);
    if (SerializationHandler::Serialize(incoming.message) != SerializationHandler::Serialize(*ours) ||
        SerializationHandler::Serialize(map.map) !=
            SerializationHandler::Serialize(*SerializationHandler::Deserialize<CustomDict>(ChatLine)) ||
        RapidWrite(TypicalOutgoing()) != SerializationHandler::Serialize(TypicalOutgoing())) {
        throw std::runtime_error("the two sides do not do the same work");
    }
}

// Prints each pair's ratio (ours / RapidJSON, time per iteration) after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Collects one time per case, then hands the runs on so that the normal table still prints.
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the case.
        for (const Run& run : runs) {
            // A run that ended in an error has no usable time.
            if (run.error_occurred) continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            // Mean, deviation and other aggregates are passed over.
            if (aggregate && run.aggregate_name != "median") continue;
            // The bare function name is the same for single runs and their aggregates, so the
            // median lands on the entry that the first repetition made.
            const std::string& name = run.run_name.function_name;
            // The first plain run fills the entry and later ones leave it; a median replaces it
            // whenever it arrives.
            if (aggregate || !times_.count(name)) times_[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        std::printf("\nratio ours/RapidJSON (time per operation, lower is better; target <= 1.0)\n");
        for (const char* name : {"ReadIncomingMessage", "ReadTypeMap", "WriteMessageOutgoing"}) {
            const auto ours = times_.find(std::string(name) + "Ours");
            const auto rapid = times_.find(std::string(name) + "RapidJson");
            // A filter on the command line can leave out one half of a pair, and then there is no
            // ratio to print.
            if (ours == times_.end() || rapid == times_.end()) continue;
            // With 400 ns against 500 ns the ratio prints as 0.80.
            std::printf("  %-22s ours %8.1f ns  RapidJSON %8.1f ns  ratio %.2f\n", name, ours->second,
                        rapid->second, ours->second / rapid->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Runs first, so no timing is reported if the two sides disagree; the exception then leaves
    // main.
    CheckSameWork();
    std::printf("chat line: %zu bytes\n", ChatLine.size());
    // Initialize takes the flags it knows out of argv, so whatever remains is reported as
    // unrecognised and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
