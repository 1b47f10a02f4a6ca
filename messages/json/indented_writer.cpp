// IndentedWriter: the indented text of a JSON document, as "config.json" is rewritten when a room is added:
// 2 blanks per level, CR LF between lines, no final line end, the writer's default escaping.
#include "messages/json/indented_writer.h"

#include "messages/json/writer.h"

namespace Json {
namespace {

constexpr std::size_t IndentPerLevel = 2;

void NewLine(std::string& out, std::size_t depth) {
    out += "\r\n";
    out.append(depth * IndentPerLevel, ' ');
}

void AppendIndented(std::string& out, const Value& value, std::size_t depth) {
    if (AppendScalarJson(out, value)) return;
    switch (value.Kind()) {
        case ValueKind::Array: {
            const auto& elements = value.Elements();
            if (elements.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const Value& element : elements) {
                if (!first) out += ',';
                first = false;
                NewLine(out, depth + 1);
                AppendIndented(out, element, depth + 1);
            }
            NewLine(out, depth);
            out += ']';
            return;
        }
        case ValueKind::Object: {
            const auto& members = value.Members();
            if (members.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, member] : members) {
                if (!first) out += ',';
                first = false;
                NewLine(out, depth + 1);
                WriteString(out, std::string_view(key));
                out += ": ";
                AppendIndented(out, member, depth + 1);
            }
            NewLine(out, depth);
            out += '}';
            return;
        }
        default:  // scalars are written above
            return;
    }
}

}  // namespace

std::string ToIndentedJson(const Value& value) {
    std::string out;
    AppendIndented(out, value, 0);
    return out;
}

}  // namespace Json
