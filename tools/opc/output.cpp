/*
 * Writes the program's rows to a file descriptor as an aligned table, CSV or JSON, and provides
 * the escaping those formats and the terminal need. RowWriter builds each batch into one string
 * and passes it to OutputSink in a single Write, which loops until every byte is out.
 * EscapeControls, used by JsonString and Printable, converts text to UTF-16, lets a per-format
 * lambda choose a replacement for each character, and converts the untouched runs back to UTF-8.
 * RowWriter remembers whether the header was written and how wide the table columns have grown, so
 * the header appears only once and later batches keep their alignment.
 */
#include "tools/opc/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/text/text.h"

namespace opctool {

// Once the sink is broken or failed it refuses further text, so error_ keeps the errno of the
// first failed write. A short write continues with the rest of the text, and EINTR simply retries
// the same write.
bool OutputSink::Write(std::string_view text) {
    if (broken_ || failed_)
        return false;
    while (!text.empty()) {
        const ssize_t written = ::write(fd_, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            error_ = errno;
            (errno == EPIPE ? broken_ : failed_) = true;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

std::string CsvField(std::string_view text) {
    // A field that starts or ends with a blank is quoted too, so its blanks survive CSV readers
    // that trim them.
    const bool quote = text.find_first_of(",\"\r\n") != text.npos ||
                       (!text.empty() && (text.front() == ' ' || text.back() == ' '));
    if (!quote)
        return std::string(text);
    std::string field = "\"";
    for (char c : text) {
        // An embedded quote is doubled, so a"b becomes "a""b".
        if (c == '"')
            field += '"';
        field += c;
    }
    return field + "\"";
}

namespace {

bool IsControl(char16_t c) {
    // Covers C0 (below 0x20), DEL (0x7F) and C1 (0x80 to 0x9F).
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::string Hex(const char* format, unsigned value) {
    char escape[8];
    // The buffer is large enough for a backslash, a letter, four hex digits and the terminator,
    // because every value passed here is a char16_t.
    std::snprintf(escape, sizeof escape, format, value);
    return escape;
}

// The text's characters in UTF-16, what is not UTF-8 already replaced; `escape` gives the
// replacement of each control character, the rest is copied back as UTF-8.
template <class Escape>
std::string EscapeControls(std::string_view text, Escape escape) {
    const std::u16string wide = Utf8ToUtf16(text);
    std::string out;
    // Neither caller's escape lambda replaces a surrogate, so each surrogate pair stays inside an
    // unchanged run and is converted back to UTF-8 whole.
    size_t plain = 0;  // start of the run of characters copied as they are
    auto flush = [&](size_t end) {
        out += Utf16ToUtf8(std::u16string_view(wide).substr(plain, end - plain));
    };
    for (size_t i = 0; i < wide.size(); ++i) {
        const std::string replacement = escape(wide[i]);
        if (replacement.empty())
            continue;
        flush(i);
        out += replacement;
        // The next unchanged run starts after the replaced character, so that character is never
        // copied as well.
        plain = i + 1;
    }
    flush(wide.size());
    return out;
}

}  // namespace

std::string JsonString(std::string_view text) {
    return "\"" +
           EscapeControls(text,
                          [](char16_t c) -> std::string {
                              switch (c) {
                                  case u'"':
                                      return "\\\"";
                                  case u'\\':
                                      return "\\\\";
                                  case u'\n':
                                      return "\\n";
                                  case u'\r':
                                      return "\\r";
                                  case u'\t':
                                      return "\\t";
                                  default:
                                      return c < 0x20 ? Hex("\\u%04x", c) : std::string();
                              }
                          }) +
           "\"";
}

std::string Printable(std::string_view text) {
    return EscapeControls(text, [](char16_t c) {
        if (!IsControl(c))
            return std::string();
        return c < 0x80 ? Hex("\\x%02X", c) : Hex("\\u%04X", c);
    });
}

size_t DisplayWidth(std::string_view text) {
    size_t width = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++width;
    return width;
}

RowWriter::RowWriter(OutputSink& sink, OutputFormat format, std::vector<Column> columns)
    : sink_(sink), format_(format), columns_(std::move(columns)) {
    // Every column starts as wide as its title and only grows in WriteBatch.
    for (const Column& column : columns_)
        widths_.push_back(DisplayWidth(column.title));
}

std::string RowWriter::TableLine(const std::vector<std::string>& cells) const {
    std::string line;
    for (size_t i = 0; i < columns_.size(); ++i) {
        // A missing cell is printed empty, and the width is measured on the escaped form, which is
        // the form that is actually printed.
        const std::string cell = i < cells.size() ? Printable(cells[i]) : std::string();
        line += cell;
        // Only the columns before the last are padded to their width and followed by a two-space
        // gap.
        if (i + 1 < columns_.size()) {
            const size_t width = DisplayWidth(cell);
            line.append(widths_[i] > width ? widths_[i] - width : 0, ' ');
            line += "  ";
        }
    }
    // This strips the padding left by empty trailing cells, together with any blanks at the end of
    // the last cell.
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line + "\n";
}

bool RowWriter::WriteBatch(const std::vector<std::vector<std::string>>& rows) {
    std::string text;
    switch (format_) {
        case OutputFormat::Table: {
            // The widths only grow, so repeated batches stay aligned with the header as far as
            // they can.
            for (const auto& row : rows)
                for (size_t i = 0; i < columns_.size() && i < row.size(); ++i)
                    widths_[i] = std::max(widths_[i], DisplayWidth(Printable(row[i])));
            if (!headerWritten_) {
                std::vector<std::string> titles;
                for (const Column& column : columns_)
                    titles.push_back(column.title);
                text += TableLine(titles);
            }
            for (const auto& row : rows)
                text += TableLine(row);
            break;
        }
        case OutputFormat::Csv: {
            // `cell` maps a column index to its text; the header call passes the keys and the row
            // calls pass the cells.
            auto line = [&](auto cell) {
                for (size_t i = 0; i < columns_.size(); ++i) {
                    if (i)
                        text += ',';
                    text += CsvField(cell(i));
                }
                text += "\n";
            };
            if (!headerWritten_)
                line([&](size_t i) { return columns_[i].key; });
            for (const auto& row : rows)
                line([&](size_t i) { return i < row.size() ? row[i] : std::string(); });
            break;
        }
        case OutputFormat::Json: {
            // Each batch becomes one JSON array on its own line, even when it holds no rows.
            text += "[";
            for (size_t r = 0; r < rows.size(); ++r) {
                text += r ? ",{" : "{";
                for (size_t i = 0; i < columns_.size(); ++i) {
                    const std::string cell = i < rows[r].size() ? rows[r][i] : std::string();
                    if (i)
                        text += ",";
                    text += JsonString(columns_[i].key) + ":";
                    // In a json column an empty cell becomes null and any other cell is inserted
                    // verbatim; text columns are quoted through JsonString.
                    text += columns_[i].json ? (cell.empty() ? "null" : cell) : JsonString(cell);
                }
                text += "}";
            }
            text += "]\n";
            break;
        }
    }
    // The flag is set before the write and whatever the batch held, so the table or CSV header
    // goes out with the first call, even an empty batch, and is not repeated after a failed write.
    headerWritten_ = true;
    return sink_.Write(text);
}

}  // namespace opctool
