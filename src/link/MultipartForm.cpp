/*
 * Builds multipart/form-data bodies from an ordered list of named parts and a boundary, lets parts
 * be read and replaced by name, and hashes forms and parts by all their fields. Text values are
 * stored as UTF-8 bytes, which value decodes back.
 */
#include "link/MultipartForm.h"

#include <QHashFunctions>
#include <QStringDecoder>

namespace quillmarsh {

namespace {

const QByteArray crlf = QByteArrayLiteral("\r\n");

// A presence flag is mixed in first, so an absent value and an empty string hash differently.
size_t hashOptional(const std::optional<QString>& text, size_t seed) {
    seed = qHashMulti(seed, text.has_value() ? 1 : 0);
    return text ? qHashMulti(seed, *text) : seed;
}

} // namespace

MultipartForm::Part::Part(QString name, QByteArray data, std::optional<QString> filename,
                          std::optional<QString> contentType)
    : name(std::move(name)), data(std::move(data)), filename(std::move(filename)),
      contentType(std::move(contentType)) {}

MultipartForm::Part::Part(QString name, const QString& value) : name(std::move(name)), data(value.toUtf8()) {}

std::optional<QString> MultipartForm::Part::value() const {
    // Strict, stateless decoding: any invalid UTF-8 in the data yields none rather than text with
    // replacement characters.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

void MultipartForm::Part::setValue(const std::optional<QString>& value) {
    // None stores empty data, so value() then reads back an empty string, not none.
    data = value ? value->toUtf8() : QByteArray();
}

MultipartForm::MultipartForm(QList<Part> parts, QString boundary)
    : parts(std::move(parts)), boundary(std::move(boundary)) {}

QString MultipartForm::contentType() const {
    return QStringLiteral("multipart/form-data; boundary=") + boundary;
}

// Example: boundary B and one part x with value 1 give --B, CRLF, Content-Disposition: form-data;
// name="x", CRLF, CRLF, 1, CRLF, then --B-- and CRLF.
QByteArray MultipartForm::bodyData() const {
    const QByteArray dashBoundary = "--" + boundary.toUtf8();
    QByteArray body;
    for (const Part& part : parts) {
        body += dashBoundary + crlf;
        body += "Content-Disposition: form-data; name=\"" + part.name.toUtf8() + '"';
        if (part.filename) {
            // Copied because replace edits the string in place; a quote becomes an underscore, so
            // a"b.txt is sent as a_b.txt.
            QString filename = *part.filename;
            body += "; filename=\"" + filename.replace(QLatin1Char('"'), QLatin1Char('_')).toUtf8() + '"';
        }
        body += crlf;
        if (part.contentType)
            body += "Content-Type: " + part.contentType->toUtf8() + crlf;
        body += crlf;
        body += part.data;
        body += crlf;
    }
    body += dashBoundary + "--" + crlf;
    return body;
}

std::optional<MultipartForm::Part> MultipartForm::part(const QString& name) const {
    // When several parts share the name, the first one is returned.
    for (const Part& p : parts) {
        if (p.name == name)
            return p;
    }
    return std::nullopt;
}

void MultipartForm::setPart(const QString& name, const std::optional<Part>& part) {
    // Every part with the name is dropped and the new one is appended, so a replaced part moves to
    // the end; none only removes.
    parts.removeIf([&name](const Part& p) { return p.name == name; });
    if (part)
        parts.append(*part);
}

size_t qHash(const MultipartForm::Part& part, size_t seed) {
    seed = qHashMulti(seed, part.name, part.data);
    seed = hashOptional(part.filename, seed);
    return hashOptional(part.contentType, seed);
}

size_t qHash(const MultipartForm& form, size_t seed) {
    // Parts are mixed in order, so the same parts in a different order hash differently.
    seed = qHashMulti(seed, form.boundary, form.parts.size());
    for (const MultipartForm::Part& part : form.parts)
        seed = qHash(part, seed);
    return seed;
}

} // namespace quillmarsh
