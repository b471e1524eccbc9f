#include "core/ProgramJsonReader.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh {

namespace {

namespace dom = simdjson::dom;

// Leaves the document to the tree reader.
struct Unhandled {};

// Deeper documents are left to the tree reader and its own nesting limit.
constexpr size_t kMaxDepth = 256;

dom::object object(dom::element e) {
    dom::object o;
    if (e.get(o) != simdjson::SUCCESS)
        throw Unhandled{};
    return o;
}

dom::array array(dom::element e) {
    dom::array a;
    if (e.get(a) != simdjson::SUCCESS)
        throw Unhandled{};
    return a;
}

std::string_view utf8(dom::element e) {
    std::string_view s;
    if (e.get(s) != simdjson::SUCCESS)
        throw Unhandled{};
    return s;
}

// Enumeration names are ASCII: other bytes match none of them.
QString latin1(std::string_view s) {
    return QString::fromLatin1(s.data(), qsizetype(s.size()));
}

QString string(dom::element e) {
    const std::string_view s = utf8(e);
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

double number(dom::element e) {
    double d;
    if (e.get(d) != simdjson::SUCCESS)
        throw Unhandled{};
    return d;
}

qint64 integer(dom::element e) {
    int64_t i;
    if (e.get(i) != simdjson::SUCCESS)
        throw Unhandled{};
    return i;
}

bool boolean(dom::element e) {
    bool b;
    if (e.get(b) != simdjson::SUCCESS)
        throw Unhandled{};
    return b;
}

template <typename E>
E enumeration(dom::element e) {
    const std::optional<E> found = fromString<E>(latin1(utf8(e)));
    if (!found)
        throw Unhandled{};
    return *found;
}

// A one-member enumeration object ({"all":{}}): exactly one member named
// after a case, whose value is an object.
template <typename E>
E singleCase(dom::element e) {
    std::optional<E> found;
    for (const dom::key_value_pair member : object(e)) {
        const std::optional<E> c = fromString<E>(latin1(member.key));
        if (!c)
            continue;
        if (found)
            throw Unhandled{};
        object(member.value);
        found = c;
    }
    if (!found)
        throw Unhandled{};
    return *found;
}

// The value of each Base64 character, 0x80 for a byte outside the alphabet.
constexpr std::array<unsigned char, 256> kBase64Values = [] {
    std::array<unsigned char, 256> values{};
    values.fill(0x80);
    for (unsigned char i = 0; i < 26; ++i) {
        values['A' + i] = i;
        values['a' + i] = 26 + i;
    }
    for (unsigned char i = 0; i < 10; ++i)
        values['0' + i] = 52 + i;
    values['+'] = 62;
    values['/'] = 63;
    return values;
}();

// Canonical padded Base64: the standard alphabet, "=" only as the one or two
// last characters, and zero bits after the data in the last character, so
// that encoding the decoded bytes again would give the text back.
bool isCanonicalBase64(std::string_view s) {
    if (s.size() % 4 != 0)
        return false;
    const size_t padding = s.ends_with("==") ? 2 : s.ends_with('=') ? 1 : 0;
    const size_t data = s.size() - padding;
    const auto value = [](char c) { return kBase64Values[static_cast<unsigned char>(c)]; };
    // Without a branch per character: the members checked here are the
    // documents' scripts and pictures, megabytes long.
    unsigned char outside = 0;
    for (size_t i = 0; i < data; ++i)
        outside |= value(s[i]);
    if (outside & 0x80)
        return false;
    if (padding == 0)
        return true;
    const int unusedBits = padding == 2 ? 0x0F : 0x03;
    return data > 0 && (value(s[data - 1]) & unusedBits) == 0;
}

QByteArray base64(dom::element e) {
    const std::string_view s = utf8(e);
    // Standard padded Base64 only, as the tree reader accepts it.
    if (!isCanonicalBase64(s))
        throw Unhandled{};
    auto result = QByteArray::fromBase64Encoding(QByteArray::fromRawData(s.data(), qsizetype(s.size())),
                                                 QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        throw Unhandled{};
    return result.decoded;
}

// The members of one record, each read once: a repeated key (which the tree
// reader collapses) or a missing or null required member is left to it.
class Members {
public:
    Members(dom::element e, std::initializer_list<std::string_view> names) {
        if (names.size() > kMaxMembers)
            throw Unhandled{};
        for (const dom::key_value_pair member : object(e)) {
            const int i = indexOf(names, member.key);
            if (i < 0)
                continue;
            if (m_present[i])
                throw Unhandled{};
            m_present[i] = true;
            m_values[i] = member.value;
        }
    }
    dom::element required(int i) const {
        if (!m_present[i] || m_values[i].is_null())
            throw Unhandled{};
        return m_values[i];
    }
    // Absent when missing or null.
    std::optional<dom::element> optional(int i) const {
        if (!m_present[i] || m_values[i].is_null())
            return std::nullopt;
        return m_values[i];
    }

private:
    static constexpr size_t kMaxMembers = 24;
    static int indexOf(std::initializer_list<std::string_view> names, std::string_view key) {
        int i = 0;
        for (const std::string_view name : names) {
            if (name == key)
                return i;
            ++i;
        }
        return -1;
    }
    bool m_present[kMaxMembers] = {};
    dom::element m_values[kMaxMembers];
};

TypeAnnotion typeAnnotion(dom::element e) {
    const Members m(e, {"id", "type", "dataType", "typeParameters"});
    TypeAnnotion t;
    t.id = string(m.required(0));
    t.type = enumeration<ASTType>(m.required(1));
    t.dataType = enumeration<DataType>(m.required(2));
    const dom::array params = array(m.required(3));
    t.typeParameters.reserve(qsizetype(params.size()));
    for (const dom::element p : params)
        t.typeParameters << typeAnnotion(p);
    return t;
}

QList<TypeAnnotion> typeAnnotions(dom::element e) {
    const dom::array a = array(e);
    QList<TypeAnnotion> out;
    out.reserve(qsizetype(a.size()));
    for (const dom::element t : a)
        out << typeAnnotion(t);
    return out;
}

template <typename T, typename Reader>
void readOptional(const Members& m, int i, std::optional<T>& field, Reader read) {
    if (const auto v = m.optional(i))
        field = read(*v);
}

Expression expression(dom::element e) {
    enum {
        id, type, params, returnType, declarings, url, modelType, saliencyType, showConfirmer, confidenceThreshold,
        seed, guidanceScale, numInferenceSteps, disableSafety, numberOfImages, strength, languages, code, codePack,
        editMode, printOptions, fileNamePrefix
    };
    const Members m(e, {"id", "type", "params", "returnType", "declarings", "url", "modelType", "saliencyType",
                        "showConfirmer", "confidenceThreshold", "seed", "guidanceScale", "numInferenceSteps",
                        "disableSafety", "numberOfImages", "strength", "languages", "code", "codePack", "editMode",
                        "printOptions", "fileNamePrefix"});
    Expression x;
    x.id = string(m.required(id));
    x.type = enumeration<ASTType>(m.required(type));
    x.params = typeAnnotions(m.required(params));
    x.returnType = typeAnnotions(m.required(returnType));
    for (const dom::key_value_pair member : object(m.required(declarings))) {
        const QString name = QString::fromUtf8(member.key.data(), qsizetype(member.key.size()));
        if (x.declarings.contains(name))
            throw Unhandled{};
        x.declarings.insert(name, string(member.value));
    }
    readOptional(m, url, x.url, string);
    readOptional(m, modelType, x.modelType, enumeration<ModelType>);
    readOptional(m, saliencyType, x.saliencyType, enumeration<SaliencyType>);
    readOptional(m, showConfirmer, x.showConfirmer, boolean);
    readOptional(m, confidenceThreshold, x.confidenceThreshold, number);
    readOptional(m, seed, x.seed, integer);
    readOptional(m, guidanceScale, x.guidanceScale, number);
    readOptional(m, numInferenceSteps, x.numInferenceSteps, integer);
    readOptional(m, disableSafety, x.disableSafety, boolean);
    readOptional(m, numberOfImages, x.numberOfImages, integer);
    readOptional(m, strength, x.strength, number);
    readOptional(m, languages, x.languages, [](dom::element v) {
        QStringList list;
        for (const dom::element s : array(v))
            list << string(s);
        return list;
    });
    readOptional(m, code, x.code, base64);
    readOptional(m, codePack, x.codePack, base64);
    readOptional(m, editMode, x.editMode, singleCase<CodeEditMode>);
    readOptional(m, printOptions, x.printOptions, singleCase<PrintOptions>);
    readOptional(m, fileNamePrefix, x.fileNamePrefix, string);
    return x;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the top-level "statements" array and each of its elements lie.
struct StatementSpans {
    size_t open = 0;  // the '['
    size_t close = 0; // the ']'
    std::vector<std::string_view> elements;
};

// Past the string whose opening quote is at `i`; npos when it does not end.
// The quotes and escapes are found with memchr: the strings skipped here
// hold scripts and pictures of megabytes. Each byte is searched at most once
// for each of the two characters.
size_t skipString(std::string_view t, size_t i) {
    const auto find = [&t](char c, size_t from, size_t to) {
        const void* found = std::memchr(t.data() + from, c, to - from);
        return found ? size_t(static_cast<const char*>(found) - t.data()) : std::string_view::npos;
    };
    size_t quote = std::string_view::npos;
    for (size_t from = i + 1; from < t.size();) {
        if (quote == std::string_view::npos || quote < from) {
            quote = find('"', from, t.size());
            if (quote == std::string_view::npos)
                return std::string_view::npos;
        }
        const size_t escape = find('\\', from, quote);
        if (escape == std::string_view::npos)
            return quote + 1;
        from = escape + 2; // past the escaped character, which may be the quote
    }
    return std::string_view::npos;
}

size_t skipSpace(std::string_view t, size_t i) {
    while (i < t.size() && isSpace(t[i]))
        ++i;
    return i;
}

// Splits the array that opens at `open` into its elements by the commas at
// its own level. No validation: simdjson checks every piece afterwards.
bool splitArray(std::string_view t, size_t open, StatementSpans& spans) {
    spans.open = open;
    size_t start = open + 1;
    int depth = 0;
    for (size_t i = open + 1; i < t.size();) {
        const char c = t[i];
        if (c == '"') {
            i = skipString(t, i);
            if (i == std::string_view::npos)
                return false;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        } else if (depth == 0 && (c == ',' || c == ']')) {
            size_t from = skipSpace(t, start), to = i;
            while (to > from && isSpace(t[to - 1]))
                --to;
            if (from == to) {
                // Only "[ ]" may hold nothing.
                if (c == ',' || !spans.elements.empty())
                    return false;
            } else {
                spans.elements.push_back(t.substr(from, to - from));
            }
            if (c == ']') {
                spans.close = i;
                return true;
            }
            start = i + 1;
        } else if (c == '}') {
            return false;
        }
        ++i;
    }
    return false;
}

std::optional<StatementSpans> locateStatements(std::string_view t) {
    std::optional<StatementSpans> found;
    int depth = 0;
    for (size_t i = 0; i < t.size();) {
        const char c = t[i];
        if (c == '"') {
            const size_t end = skipString(t, i);
            if (end == std::string_view::npos)
                return std::nullopt;
            const std::string_view text = t.substr(i + 1, end - i - 2);
            i = end;
            const size_t colon = skipSpace(t, i);
            if (depth != 1 || text != "statements" || colon >= t.size() || t[colon] != ':')
                continue;
            const size_t open = skipSpace(t, colon + 1);
            StatementSpans spans;
            if (found || open >= t.size() || t[open] != '[' || !splitArray(t, open, spans))
                return std::nullopt;
            found = std::move(spans);
            i = found->close + 1;
            continue;
        }
        if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']')
            --depth;
        ++i;
    }
    return found;
}

Program header(dom::element e) {
    const Members m(e, {"id", "type", "icon", "title", "description", "statements"});
    Program p;
    p.id = string(m.required(0));
    p.type = enumeration<ASTType>(m.required(1));
    p.icon = string(m.required(2));
    p.title = string(m.required(3));
    p.description = string(m.required(4));
    if (array(m.required(5)).size() != 0)
        throw Unhandled{};
    return p;
}

} // namespace

std::optional<Program> ProgramJsonReader::read(const QByteArray& data) {
    // Escapes (\uXXXX with its surrogate rules) and a byte order mark are rare
    // in documents; the tree reader handles them.
    const std::string_view text(data.constData(), size_t(data.size()));
    if (text.starts_with("\xEF\xBB\xBF") || text.find("\\u") != std::string_view::npos)
        return std::nullopt;
    // The document is parsed in pieces, so that the parser's memory stays the
    // size of one block: the document with an empty statement list, then each
    // statement. Every byte is in exactly one piece or a separator between
    // statements, so the pieces are valid exactly when the whole is.
    const std::optional<StatementSpans> spans = locateStatements(text);
    if (!spans)
        return std::nullopt;
    try {
        const std::string skeleton =
            std::string(text.substr(0, spans->open + 1)).append(text.substr(spans->close));
        dom::parser parser;
        dom::element root;
        if (parser.allocate(skeleton.size(), kMaxDepth) != simdjson::SUCCESS ||
            parser.parse(skeleton).get(root) != simdjson::SUCCESS)
            return std::nullopt;
        Program p = header(root);

        size_t largest = 0;
        for (const std::string_view element : spans->elements)
            largest = std::max(largest, element.size());
        if (largest > 0 && parser.allocate(largest, kMaxDepth - 2) != simdjson::SUCCESS)
            return std::nullopt;
        // simdjson reads up to its padding past each piece; the document's
        // own bytes or its spare capacity hold that, else it copies the piece.
        static_assert(kPadding >= qsizetype(simdjson::SIMDJSON_PADDING));
        // (data_ptr() only reads the array's header; Qt offers no const form.)
        const qsizetype spare = const_cast<QByteArray&>(data).data_ptr().freeSpaceAtEnd();
        const char* readable = data.constData() + data.size() + spare;
        p.statements.reserve(qsizetype(spans->elements.size()));
        for (const std::string_view element : spans->elements) {
            const bool padded = element.data() + element.size() + simdjson::SIMDJSON_PADDING <= readable;
            if (parser.parse(element.data(), element.size(), !padded).get(root) != simdjson::SUCCESS)
                return std::nullopt;
            p.statements << expression(root);
        }
        return p;
    } catch (const Unhandled&) {
        return std::nullopt;
    }
}

} // namespace quillmarsh
