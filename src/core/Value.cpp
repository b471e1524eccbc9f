/*
 * Renders a Value as the text shown by print and in logs. description visits the stored
 * alternative. Text comes out as it is and numbers in their shortest exact decimal form. Bytes
 * show as a count, and pictures and observations as bracketed summaries. Lists are rendered
 * element by element, and only the texts inside a list are quoted, so their bounds stay visible.
 */
#include "core/Value.h"

#include <QLocale>
#include <QStringList>
#include <cmath>

namespace quillmarsh {

namespace {

QString describeObservation(const ObservationPtr& o) {
    // A null observation pointer prints as nil and is not dereferenced.
    if (!o)
        return QStringLiteral("nil");
    const QString uuid = o->uuid.toString(QUuid::WithoutBraces).toUpper();
    switch (o->kind()) {
    case Observation::Kind::classification: {
        // kind() selects the subclass, which is what makes each static_cast match the object's
        // real type.
        auto* c = static_cast<const ClassificationObservation*>(o.get());
        return QStringLiteral("<ClassificationObservation: %1 %2 \"%3\">").arg(uuid).arg(c->confidence).arg(c->identifier);
    }
    case Observation::Kind::recognizedObject: {
        auto* r = static_cast<const RecognizedObjectObservation*>(o.get());
        QStringList labels;
        for (const auto& l : r->labels)
            labels << QStringLiteral("\"%1\" %2").arg(l->identifier).arg(l->confidence);
        const QRectF b = r->boundingBox;
        return QStringLiteral("<RecognizedObjectObservation: %1 %2 [%3, %4, %5, %6] labels=[%7]>")
            .arg(uuid).arg(r->confidence).arg(b.x()).arg(b.y()).arg(b.width()).arg(b.height())
            .arg(labels.join(QStringLiteral(", ")));
    }
    case Observation::Kind::recognizedText: {
        auto* t = static_cast<const RecognizedTextObservation*>(o.get());
        // Only the first candidate is shown; with no candidates the text between the quotes is
        // empty.
        const QString best = t->candidates.isEmpty() ? QString() : t->candidates.first().string;
        return QStringLiteral("<RecognizedTextObservation: %1 %2 \"%3\">").arg(uuid).arg(t->confidence).arg(best);
    }
    case Observation::Kind::pixelBuffer: {
        auto* p = static_cast<const PixelBufferObservation*>(o.get());
        return QStringLiteral("<PixelBufferObservation: %1 %2x%3>").arg(uuid).arg(p->pixelBuffer.width()).arg(p->pixelBuffer.height());
    }
    }
    // Reached only for a kind value outside the listed cases.
    return QString();
}

// A text inside a list, quoted and escaped so that its bounds stay visible.
QString quoted(const QString& text) {
    // Only quote, backslash, newline, carriage return and tab are escaped, so the text a"b becomes
    // "a\"b"; other control characters pass through unchanged.
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default: out += c;
        }
    }
    return out + QLatin1Char('"');
}

} // namespace

QString Value::description() const {
    return std::visit([](const auto& v) -> QString {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, QString>) {
            return v;
        } else if constexpr (std::is_same_v<T, double>) {
            // The shortest text that reads back as the same number (0.1, not
            // 0.10000000000000001); plain decimals except for very large or small magnitudes.
            const double magnitude = std::abs(v);
            // For example 0.5 stays 0.5, while 1e21 and 1e-7 switch to exponent form. NaN and
            // infinities fail both range tests and also take the 'g' branch.
            const bool plain = magnitude == 0.0 || (magnitude >= 1e-6 && magnitude < 1e21);
            return QString::number(v, plain ? 'f' : 'g', QLocale::FloatingPointShortest);
        } else if constexpr (std::is_same_v<T, QByteArray>) {
            return QStringLiteral("%1 bytes").arg(v.size());
        } else if constexpr (std::is_same_v<T, QImage>) {
            return QStringLiteral("<Image %1x%2>").arg(v.width()).arg(v.height());
        } else if constexpr (std::is_same_v<T, ObservationPtr>) {
            return describeObservation(v);
        } else {
            QStringList parts;
            for (const Value& e : v)
                parts << (e.isText() ? quoted(e.text()) : e.description());
            return QStringLiteral("[") + parts.join(QStringLiteral(", ")) + QStringLiteral("]");
        }
    }, m_storage);
}

} // namespace quillmarsh
