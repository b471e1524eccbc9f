#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace quillmarsh {

// The fields of a "multipart/form-data" body and their exact encoding.
class MultipartForm {
public:
    struct Part {
        Part(QString name, QByteArray data, std::optional<QString> filename = std::nullopt,
             std::optional<QString> contentType = std::nullopt);
        // A text field: the value's UTF-8 bytes, no file name, no content type.
        Part(QString name, const QString& value);

        // The data as UTF-8 text; none when the bytes are not valid UTF-8.
        std::optional<QString> value() const;
        // None empties the data; the part keeps its name, file name and content type.
        void setValue(const std::optional<QString>& value);

        bool operator==(const Part& other) const = default;

        QString name;
        QByteArray data;
        std::optional<QString> filename;
        std::optional<QString> contentType;
    };

    MultipartForm(QList<Part> parts, QString boundary);

    // The request's "Content-Type" header that goes with bodyData().
    QString contentType() const;
    QByteArray bodyData() const;

    // The first part of that name, if any.
    std::optional<Part> part(const QString& name) const;
    // Removes every part of that name, then appends `part` when given. The part
    // must carry the same name.
    void setPart(const QString& name, const std::optional<Part>& part);

    bool operator==(const MultipartForm& other) const = default;

    QList<Part> parts;
    QString boundary;
};

size_t qHash(const MultipartForm::Part& part, size_t seed = 0);
size_t qHash(const MultipartForm& form, size_t seed = 0);

} // namespace quillmarsh
