/*
 * Builds the fixed-layout dialogs of the block library. SetUpFixedDialog gives a dialog its window
 * flags, font and fixed size, and centres it on the primary screen. MakeButton and MakeLabel
 * create controls that are parented to `parent`, so Qt deletes them along with it.
 */
#include "plugin/ui/detail/form.h"

#include <QDialog>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "opc/ui/form_support.h"

namespace virelon::form {

QFont DialogFont() {
    // The same face as the OPC client layer's windows, narrow enough for the forms' positions.
    return FormFont();
}

void SetUpFixedDialog(QDialog* dialog, const QString& caption, int width, int height,
                      bool stayOnTop) {
    // With CustomizeWindowHint, only the title and close button listed here are shown, so the
    // window has no minimise or maximise buttons.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint;
    if (stayOnTop)
        flags |= Qt::WindowStaysOnTopHint;
    dialog->setWindowFlags(flags);
    dialog->setWindowTitle(caption);
    dialog->setFont(DialogFont());
    dialog->setFixedSize(width, height);
    // When there is no primary screen, the dialog keeps its default position.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // For example, an available area of 1920 x 1040 at the origin and a width of 534 give x =
        // 960 - 267 = 693.
        dialog->move(area.center().x() - width / 2, area.center().y() - height / 2);
    }
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, int left,
                        int top, int width, int height) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(left, top, width, height);
    // A button that receives focus does not become the Enter key's default; only buttons given
    // setDefault respond to Enter.
    button->setAutoDefault(false);
    return button;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& caption, int left, int top) {
    auto* label = new QLabel(caption, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->move(left, top);
    label->adjustSize();
    return label;
}

}  // namespace virelon::form
