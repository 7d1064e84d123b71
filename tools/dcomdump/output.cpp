// Text laid out for reading: a header line per PDU, then its fields indented, short records
// and lists on one line.
#include "tools/dcomdump/output.h"

#include <cstdio>

namespace korva::dcomdump {

using dcom::DecodedValue;

namespace {

// A record or list goes on one line only while its text stays within this many characters.
// WriteValue allows the whole line, indent and label included, up to this plus 20.
constexpr size_t kInlineWidth = 96;

bool IsLeaf(const DecodedValue& v) {
    return v.type != DecodedValue::Type::Record && v.type != DecodedValue::Type::List;
}

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Only Text values are quoted; numbers, symbols and nulls print their text bare in the text form.
std::string LeafText(const DecodedValue& v) {
    return v.type == DecodedValue::Type::Text ? Quoted(v.text) : v.text;
}

// The value on one line, or empty when it does not fit.
std::string Inline(const DecodedValue& v) {
    if (IsLeaf(v))
        return LeafText(v);
    const bool list = v.type == DecodedValue::Type::List;
    std::string text = list ? "[" : "{";
    for (size_t i = 0; i < v.items.size(); ++i) {
        const DecodedValue& item = v.items[i];
        // Items may be leaves or records of at most two fields; a nested list or a larger record
        // means there is no one-line form. A record shows each field as "name value" and a list
        // only the values, so a record with x=1 and y=2 gives "{x 1, y 2}". The width is checked
        // after each item, so a long value stops the work early.
        if (!IsLeaf(item) && !(item.type == DecodedValue::Type::Record && item.items.size() <= 2))
            return {};
        const std::string inner = Inline(item);
        if (inner.empty())
            return {};
        text += (i ? ", " : "") + (list ? inner : item.name + " " + inner);
        if (text.size() > kInlineWidth)
            return {};
    }
    return text + (list ? "]" : "}");
}

// Writes v on one line when Inline gives a form and the whole line is under 116 characters.
// Otherwise it writes a header with the label (and, for a list, its length, as "items [3]") and
// then each item one level deeper, labelled by index for a list or by name for a record. Example:
// a list of three three-field records is too wide as a whole, so it prints "label [3]" and then
// "[0] {a 1, b 2, c 3}" and so on. Each record fits alone because the two-field limit holds only
// for nested records.
void WriteValue(std::ostream& out, const DecodedValue& v, const std::string& label, int depth) {
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    const std::string line = Inline(v);
    if (!line.empty() && indent.size() + label.size() + line.size() < kInlineWidth + 20) {
        out << indent << label << (label.empty() ? "" : " ") << line << "\n";
        return;
    }
    const bool list = v.type == DecodedValue::Type::List;
    out << indent << label << (list ? " [" + std::to_string(v.items.size()) + "]" : "") << "\n";
    for (size_t i = 0; i < v.items.size(); ++i) {
        const DecodedValue& item = v.items[i];
        WriteValue(out, item, list ? "[" + std::to_string(i) + "]" : item.name, depth + 1);
    }
}

// Writes JSON with no spaces or newlines. Number text is written raw, so it has to be a valid JSON
// number already. Symbol is quoted like Text. Record fields become keys in their stored order, and
// repeated names are written as they are.
void Json(std::ostream& out, const DecodedValue& v) {
    switch (v.type) {
        case DecodedValue::Type::Number:
            out << v.text;
            break;
        case DecodedValue::Type::Null:
            out << "null";
            break;
        case DecodedValue::Type::Text:
        case DecodedValue::Type::Symbol:
            out << Quoted(v.text);
            break;
        case DecodedValue::Type::Record:
            out << "{";
            for (size_t i = 0; i < v.items.size(); ++i) {
                out << (i ? "," : "") << Quoted(v.items[i].name) << ":";
                Json(out, v.items[i]);
            }
            out << "}";
            break;
        case DecodedValue::Type::List:
            out << "[";
            for (size_t i = 0; i < v.items.size(); ++i) {
                out << (i ? "," : "");
                Json(out, v.items[i]);
            }
            out << "]";
            break;
    }
}

}  // namespace

// The header line comes first: the frame number left-aligned in five columns, the endpoints, the
// PDU type, and then the call id unless the PDU is malformed.
void WriteText(std::ostream& out, const PduRecord& r) {
    char head[64];
    std::snprintf(head, sizeof head, "#%-5llu ", static_cast<unsigned long long>(r.frame));
    // The client on the left, whichever way the PDU went.
    if (r.fromClient)
        out << head << r.source << " -> " << r.destination;
    else
        out << head << r.destination << " <- " << r.source;
    out << "  " << r.type;
    if (r.type != "malformed")
        out << " call " << r.callId;
    // Shows Interface::method when the method is known, with the IID in place of an unnamed
    // interface; otherwise the interface alone.
    if (!r.method.empty())
        out << "  " << (r.interfaceName.empty() ? r.iid : r.interfaceName) << "::" << r.method;
    else if (!r.interfaceName.empty())
        out << "  " << r.interfaceName;
    // A non-negative opnum marks a request or response and comes with its context. Other PDUs show
    // a context id only when they have one.
    if (r.opnum >= 0)
        out << " (opnum " << r.opnum << ", ctx " << r.contextId << ")";
    else if (r.contextId >= 0)
        out << " (ctx " << r.contextId << ")";
    if (!r.auth.empty())
        out << "  [" << r.auth << "]";
    if (r.unsealed)
        out << "  [unsealed]";
    if (r.fragmented)
        out << "  [fragments joined]";
    out << "\n";
    if (!r.object.empty())
        out << "    object " << r.object << "\n";
    // Fields start at depth 2, four spaces in, level with the object line. A blank line ends each
    // PDU.
    for (const DecodedValue& f : r.fields.items)
        WriteValue(out, f, f.name, 2);
    if (!r.note.empty())
        out << "    (" << r.note << ")\n";
    if (!r.decodeError.empty())
        out << "    !! stub not decoded: stopped at " << r.decodeError << "\n";
    out << "\n";
}

// Keys with no value (a negative id, an empty string) are left out. Frame, connection, direction,
// endpoints, type, call_id and fields are written for every PDU, malformed ones included, and
// sealed appears only together with auth.
void WriteJson(std::ostream& out, const PduRecord& r) {
    out << "{\"frame\":" << r.frame << ",\"connection\":" << r.connection
        << ",\"direction\":" << (r.fromClient ? "\"client->server\"" : "\"server->client\"")
        << ",\"source\":" << Quoted(r.source) << ",\"destination\":" << Quoted(r.destination)
        << ",\"type\":" << Quoted(r.type) << ",\"call_id\":" << r.callId;
    if (r.contextId >= 0)
        out << ",\"context_id\":" << r.contextId;
    if (!r.interfaceName.empty())
        out << ",\"interface\":" << Quoted(r.interfaceName);
    if (!r.iid.empty())
        out << ",\"iid\":" << Quoted(r.iid);
    if (r.opnum >= 0)
        out << ",\"opnum\":" << r.opnum;
    if (!r.method.empty())
        out << ",\"method\":" << Quoted(r.method);
    if (!r.object.empty())
        out << ",\"object\":" << Quoted(r.object);
    if (!r.auth.empty())
        out << ",\"auth\":" << Quoted(r.auth) << ",\"sealed\":" << (r.sealed ? "true" : "false");
    if (r.unsealed)
        out << ",\"unsealed\":true";
    out << ",\"fields\":";
    Json(out, r.fields);
    if (!r.decodeError.empty())
        out << ",\"decode_error\":" << Quoted(r.decodeError);
    if (!r.note.empty())
        out << ",\"note\":" << Quoted(r.note);
    out << "}\n";
}

}  // namespace korva::dcomdump
