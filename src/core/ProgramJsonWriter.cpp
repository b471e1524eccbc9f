/*
 * Serializes a Program to compact JSON by hand. write() sizes one buffer with estimate(), then
 * walks the program, its statements and their type annotations, appending everything through a
 * Writer. Inside each object, key() places the commas using a first flag that the caller owns.
 * Every string passes through appendJsonString, which turns UTF-16 into UTF-8 and escapes quotes,
 * backslashes and control characters. Members are written in sorted key order by hand, and
 * declarings fall back to a QJsonObject only to order non-ASCII keys. A non-finite number unwinds
 * the whole walk by exception, and write() then answers nothing.
 */
#include "core/ProgramJsonWriter.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <cmath>

namespace quillmarsh {

namespace {

// Lowercase hex digit for a value from 0 to 15: 11 gives 'b'.
char hex(int d) { return char(d < 10 ? '0' + d : 'a' + d - 10); }

void appendAscii(QByteArray& out, char16_t u) {
    if (u >= 0x20 && u != '"' && u != '\\') {
        out.append(char(u));
        return;
    }
    out.append('\\');
    switch (u) {
    case '"': out.append('"'); break;
    case '\\': out.append('\\'); break;
    case '\b': out.append('b'); break;
    case '\f': out.append('f'); break;
    case '\n': out.append('n'); break;
    case '\r': out.append('r'); break;
    case '\t': out.append('t'); break;
    default: out.append("u00").append(hex(u >> 4)).append(hex(u & 0xf));
    }
}

} // namespace

// Turns UTF-16 into UTF-8 one unit at a time. 0xE9 falls in the two-byte range and gives 0xC3
// 0xA9, since 0xE9 >> 6 is 3 and 0xE9 & 0x3f is 0x29. Units from 0x800 up that are not surrogates
// take three bytes.
void appendJsonString(QByteArray& out, QStringView s) {
    out.append('"');
    const char16_t* src = s.utf16();
    const char16_t* end = src + s.size();
    while (src != end) {
        const char16_t u = *src++;
        if (u < 0x80) {
            appendAscii(out, u);
        } else if (u < 0x800) {
            out.append(char(0xc0 | (u >> 6))).append(char(0x80 | (u & 0x3f)));
        } else if (!QChar::isSurrogate(u)) {
            out.append(char(0xe0 | (u >> 12))).append(char(0x80 | ((u >> 6) & 0x3f))).append(char(0x80 | (u & 0x3f)));
        } else if (QChar::isHighSurrogate(u) && src != end && QChar::isLowSurrogate(*src)) {
            const char32_t c = QChar::surrogateToUcs4(u, *src++);
            out.append(char(0xf0 | (c >> 18))).append(char(0x80 | ((c >> 12) & 0x3f)));
            out.append(char(0x80 | ((c >> 6) & 0x3f))).append(char(0x80 | (c & 0x3f)));
        } else {
            // A lone surrogate has no UTF-8 form: a JSON escape instead.
            out.append("\\u");
            for (int shift = 12; shift >= 0; shift -= 4)
                out.append(hex((u >> shift) & 0xf));
        }
    }
    out.append('"');
}

// Bytes at or above 0x80 are never escaped, so multi-byte UTF-8 sequences pass through whole. Only
// the runs between bytes that need escaping are copied: for a"b, 'a' is flushed at the quote, then
// the escape is written, then 'b' after the loop.
void appendJsonString(QByteArray& out, QByteArrayView utf8) {
    out.append('"');
    const char* text = utf8.data();
    qsizetype run = 0; // start of the bytes copied as they are
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text + run, i - run);
        appendAscii(out, c);
        run = i + 1;
    }
    out.append(text + run, utf8.size() - run).append('"');
}

namespace {

// Thrown from deep inside the walk by Writer::number and caught only in write(), so no function in
// between has to pass a failure back.
struct NonFinite {};

class Writer {
public:
    // Reserving up front is why estimate() errs on the large side. take() moves the buffer out and
    // leaves the writer empty.
    explicit Writer(qsizetype reserve) { m_out.reserve(reserve); }
    QByteArray take() { return std::move(m_out); }

    void raw(const char* text) { m_out.append(text); }
    void raw(char c) { m_out.append(c); }
    // The separator before every member but the first of an object.
    void key(const char* name, bool& first) {
        // Each object keeps its own first flag, so nested objects written between members leave
        // the outer commas undisturbed.
        if (!first)
            m_out.append(',');
        first = false;
        m_out.append('"').append(name).append("\":");
    }

    void string(const QString& s) { appendJsonString(m_out, s); }

    // Used only for base64 text, which holds no character that JSON escapes, so it goes between
    // quotes without passing through appendJsonString.
    void latin1(const QByteArray& s) { m_out.append('"').append(s).append('"'); }

    void integer(qint64 v) { m_out.append(QByteArray::number(v)); }

    void number(double v) {
        if (!std::isfinite(v))
            throw NonFinite{};
        // Whole numbers in full, others in their shortest form.
        const double a = std::abs(v);
        // Whole values below the bound use 'f': 3.0 becomes 3, and 1e15 keeps all its digits
        // instead of an exponent. Fractions and larger magnitudes use 'g' in the shortest form
        // that reads back as the same double.
        const bool whole = a < 18446744073709551616.0 && std::trunc(a) == a;
        m_out.append(QByteArray::number(v, whole ? 'f' : 'g', QLocale::FloatingPointShortest));
    }

    void boolean(bool v) { m_out.append(v ? "true" : "false"); }

private:
    QByteArray m_out;
};

void enumText(Writer& w, const QString& name) {
    w.string(name);
}

// Writes an enum case as an object with one empty-object member: {"name":{}}.
void singleCase(Writer& w, const QString& name) {
    w.raw('{');
    w.string(name);
    w.raw(":{}}");
}

// Declared ahead because an annotation's parameters are annotations too, so the two functions call
// each other down the nesting.
void typeAnnotions(Writer& w, const QList<TypeAnnotion>& list);

void typeAnnotion(Writer& w, const TypeAnnotion& t) {
    bool first = true;
    w.raw('{');
    w.key("dataType", first);
    enumText(w, toString(t.dataType));
    w.key("id", first);
    w.string(t.id);
    w.key("type", first);
    enumText(w, toString(t.type));
    w.key("typeParameters", first);
    typeAnnotions(w, t.typeParameters);
    w.raw('}');
}

void typeAnnotions(Writer& w, const QList<TypeAnnotion>& list) {
    w.raw('[');
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i)
            w.raw(',');
        typeAnnotion(w, list[i]);
    }
    w.raw(']');
}

// Also true for an empty string.
bool isAscii(const QString& s) {
    for (const QChar c : s)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

void declarings(Writer& w, const QMap<QString, QString>& map) {
    // The JSON object orders its keys itself; for ASCII names that is the
    // map's own order, for others ask it.
    QStringList keys;
    bool ascii = true;
    // Stops checking at the first key with a unit at or above 0x80.
    for (auto it = map.constBegin(); it != map.constEnd() && ascii; ++it)
        ascii = isAscii(it.key());
    if (ascii) {
        keys = map.keys();
    } else {
        // The null values are placeholders; only the object's key list is used.
        QJsonObject o;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            o.insert(it.key(), QJsonValue::Null);
        keys = o.keys();
    }
    w.raw('{');
    for (qsizetype i = 0; i < keys.size(); ++i) {
        if (i)
            w.raw(',');
        w.string(keys[i]);
        w.raw(':');
        // Each key occurs once in the map, so value() finds exactly the entry being written.
        w.string(map.value(keys[i]));
    }
    w.raw('}');
}

// Optional members are left out entirely when unset. Required ones (declarings, id, params,
// returnType, type) always appear. A new member must go at its sorted place among the others.
void expression(Writer& w, const Expression& e) {
    bool first = true;
    w.raw('{');
    // Members in the JSON object's key order.
    if (e.code) { w.key("code", first); w.latin1(e.code->toBase64()); }
    if (e.codePack) { w.key("codePack", first); w.latin1(e.codePack->toBase64()); }
    if (e.confidenceThreshold) { w.key("confidenceThreshold", first); w.number(*e.confidenceThreshold); }
    w.key("declarings", first);
    declarings(w, e.declarings);
    if (e.disableSafety) { w.key("disableSafety", first); w.boolean(*e.disableSafety); }
    if (e.editMode) { w.key("editMode", first); singleCase(w, toString(*e.editMode)); }
    if (e.fileNamePrefix) { w.key("fileNamePrefix", first); w.string(*e.fileNamePrefix); }
    if (e.guidanceScale) { w.key("guidanceScale", first); w.number(*e.guidanceScale); }
    w.key("id", first);
    w.string(e.id);
    // A list that is present but empty writes []; an absent one writes no member at all.
    if (e.languages) {
        w.key("languages", first);
        w.raw('[');
        for (qsizetype i = 0; i < e.languages->size(); ++i) {
            if (i)
                w.raw(',');
            w.string(e.languages->at(i));
        }
        w.raw(']');
    }
    if (e.modelType) { w.key("modelType", first); enumText(w, toString(*e.modelType)); }
    if (e.numInferenceSteps) { w.key("numInferenceSteps", first); w.integer(*e.numInferenceSteps); }
    if (e.numberOfImages) { w.key("numberOfImages", first); w.integer(*e.numberOfImages); }
    w.key("params", first);
    typeAnnotions(w, e.params);
    if (e.printOptions) { w.key("printOptions", first); singleCase(w, toString(*e.printOptions)); }
    w.key("returnType", first);
    typeAnnotions(w, e.returnType);
    if (e.saliencyType) { w.key("saliencyType", first); enumText(w, toString(*e.saliencyType)); }
    if (e.seed) { w.key("seed", first); w.integer(*e.seed); }
    if (e.showConfirmer) { w.key("showConfirmer", first); w.boolean(*e.showConfirmer); }
    if (e.strength) { w.key("strength", first); w.number(*e.strength); }
    w.key("type", first);
    enumText(w, toString(e.type));
    if (e.url) { w.key("url", first); w.string(*e.url); }
    w.raw('}');
}

// A little more than the document needs, so that the buffer never grows (a
// grown buffer briefly holds the document twice); pages never written cost
// no memory.
qsizetype estimate(const QList<TypeAnnotion>& list) {
    // Two bytes for the brackets, then a fixed allowance per annotation plus three bytes per
    // UTF-16 unit of its id, since no unit becomes more than three UTF-8 bytes. Nested parameters
    // add their own share.
    qsizetype size = 2;
    for (const TypeAnnotion& t : list)
        size += 96 + 3 * t.id.size() + estimate(t.typeParameters);
    return size;
}

qsizetype estimate(const Program& p) {
    qsizetype size = 256 + 3 * (p.id.size() + p.icon.size() + p.title.size() + p.description.size());
    for (const Expression& e : p.statements) {
        size += 640 + 3 * (e.id.size() + e.url.value_or(QString()).size() + e.fileNamePrefix.value_or(QString()).size());
        size += estimate(e.params) + estimate(e.returnType);
        for (auto it = e.declarings.constBegin(); it != e.declarings.constEnd(); ++it)
            size += 8 + 3 * (it.key().size() + it.value().size());
        for (const QString& language : e.languages.value_or(QStringList()))
            size += 4 + 3 * language.size();
        // Base64 takes four characters for every three bytes, and the extra 4 covers padding and
        // the quotes. So 30 bytes of code are allowed 44 bytes, against the 42 actually written.
        size += (e.code ? e.code->size() * 4 / 3 + 4 : 0) + (e.codePack ? e.codePack->size() * 4 / 3 + 4 : 0);
    }
    return size;
}

} // namespace

// The top-level members go in sorted key order around the statements array. On NonFinite the
// partly filled buffer is dropped along with the writer.
std::optional<QByteArray> ProgramJsonWriter::write(const Program& p) {
    try {
        Writer w(estimate(p));
        bool first = true;
        w.raw('{');
        w.key("description", first);
        w.string(p.description);
        w.key("icon", first);
        w.string(p.icon);
        w.key("id", first);
        w.string(p.id);
        w.key("statements", first);
        w.raw('[');
        for (qsizetype i = 0; i < p.statements.size(); ++i) {
            if (i)
                w.raw(',');
            expression(w, p.statements[i]);
        }
        w.raw(']');
        w.key("title", first);
        w.string(p.title);
        w.key("type", first);
        enumText(w, toString(p.type));
        w.raw('}');
        return w.take();
    } catch (const NonFinite&) {
        return std::nullopt;
    }
}

} // namespace quillmarsh
