#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantList>

class QDialog;
class QWidget;

namespace quillmarsh {

// The share sheet, driven by a presented flag: setting it shows a small
// dialog offering to copy the shared items, open a link in the browser or
// send them by e-mail; any choice, Cancel or closing the dialog turns the
// flag off; turning it off from outside takes the dialog down. The items
// given at construction are the ones shared.
class ActivityView : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool presented READ isPresented WRITE setPresented NOTIFY presentedChanged)
public:
    ActivityView(QVariantList activityItems, QWidget* host);

    const QVariantList& activityItems() const { return m_activityItems; }
    bool isPresented() const { return m_presented; }
    void setPresented(bool presented);
    QDialog* presentedDialog() const { return m_dialog; }

signals:
    void presentedChanged(bool presented);

private:
    void updatePresentation();
    QString itemsText() const;
    QUrl firstLink() const;

    QVariantList m_activityItems;
    QPointer<QWidget> m_host;
    QPointer<QDialog> m_dialog;
    bool m_presented = false;
};

} // namespace quillmarsh
