#pragma once

#include <QImage>
#include <QRect>
#include <QWidget>

namespace quillmarsh {

// A photo shown aspect-fit with a crop rectangle over it: drag inside the
// rectangle to move it, drag a corner to resize it.
class CropView : public QWidget {
    Q_OBJECT
public:
    explicit CropView(QWidget* parent = nullptr);

    void setPhoto(const QImage& photo);
    QImage photo() const { return m_photo; }
    // In the photo's pixels; kept inside the photo.
    QRect cropRect() const { return m_crop; }
    void setCropRect(const QRect& rect);
    QImage croppedPhoto() const { return m_photo.copy(m_crop); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QRectF photoRect() const;
    QRectF toView(const QRect& r) const;
    QPointF toPhoto(const QPointF& p) const;

    QImage m_photo;
    QRect m_crop;
    // Which part is dragged: -1 none, 0..3 a corner, 4 the whole rectangle.
    int m_handle = -1;
    QPointF m_lastPhotoPoint;
};

} // namespace quillmarsh
