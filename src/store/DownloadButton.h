#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <optional>

class QVariantAnimation;

namespace quillmarsh {

class StoreProgramClient;

// The download button of the store's cards: fetches one stored snippet into
// the Documents folder through a model of its own, drawn as a capsule whose
// blue fill grows with the transfer. Once the transfer has started the store
// dialog holding the button closes; a failure, before or after that, is
// logged to the console, closes the same dialog and is told in an alert over
// the window the store was opened from.
class DownloadButton : public QAbstractButton {
    Q_OBJECT
public:
    DownloadButton(const std::optional<QString>& toSaveFilename, const QString& storageKey, bool isSmall,
                   QWidget* parent = nullptr);
    ~DownloadButton() override;

    StoreProgramClient* model() const { return m_model; }
    bool isSmall() const { return m_isSmall; }
    // The filled fraction: the transfer's while loading, otherwise 1.
    double fillFraction() const;
    // "ellipsis" while loading below a full fraction, otherwise "arrow.down".
    QString symbolName() const;
    // The saved file's name: the given name (or the key), "." and the document extension.
    QString fileName() const;
    qreal pressScale() const { return m_scale; }

    // Starts the download; the outcome closes the holding dialog.
    void download();

    QSize sizeHint() const override;

    // The capsule look: a secondary-coloured track, a blue fill over the
    // leading `percentage` of the width (not clamped), the label in white.
    static void paintGrowing(QPainter* painter, const QRectF& frame, double percentage);

signals:
    void downloadStarted();
    void downloadFailed();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void animatePress(bool pressed);

    std::optional<QString> m_toSaveFilename;
    QString m_storageKey;
    bool m_isSmall;
    StoreProgramClient* m_model;
    QMetaObject::Connection m_transferFailure;
    QVariantAnimation* m_press;
    qreal m_scale = 1.0;
};

} // namespace quillmarsh
