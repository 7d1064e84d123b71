/*
 * Builds the write dialog's widgets by hand at fixed positions and then fills the list from the
 * owner's connection. OKBtnClick and reject end the modal loop with mrOk or mrCancel. After that,
 * the caller reads SelectedIndex and ValueEdit. The OK button never takes the focus, so its check
 * sees the value field's text exactly as it was typed.
 */
#include "testclient/dravik_write_tag_dialog.h"

#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "opc/ui/form_support.h"
#include "opc/ui/server_selection_dialog.h"
#include "platform/text/text.h"
#include "testclient/dravik_main_window.h"

TDravikWriteTagDialog::TDravikWriteTagDialog(TForm1* owner) : QDialog(owner), owner_(owner) {
    setObjectName(QStringLiteral("DravikWriteTagDialog"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Write item"));
    setFont(FormFont());
    // Fixes the client area at 268 by 213 pixels, which the geometries below are laid out in.
    FixClientArea(this, 268, 213);

    Label2 = PlaceLabel(this, QStringLiteral("Label2"), QStringLiteral("Select item to write:"),
                        QPoint(16, 12));
    TagListbox = new QListWidget(this);
    TagListbox->setObjectName(QStringLiteral("TagListbox"));
    TagListbox->setGeometry(16, 32, 237, 97);
    TagListbox->setSelectionMode(QAbstractItemView::SingleSelection);
    // Sorting stays off so that row i keeps matching item i of the connection's ItemIDs, which
    // SelectedIndex relies on.
    TagListbox->setSortingEnabled(false);

    Label1 = PlaceLabel(this, QStringLiteral("Label1"), QStringLiteral("Value:"), QPoint(44, 148));
    ValueEdit = new TRealEdit(this);
    ValueEdit->setObjectName(QStringLiteral("ValueEdit"));
    ValueEdit->setGeometry(92, 144, 121, 21);
    ValueEdit->setText(QStringLiteral("0.00"));
    ValueEdit->SetFormat(QStringLiteral("%16.10g"));
    ValueEdit->SetIsZeroAllowed(true);
    ValueEdit->SetNoBlanks(true);
    ValueEdit->SetMinValue(0);
    ValueEdit->SetMaxValue(0);
    // Tells the field that loading is done. The field decides at this point, from its tag and
    // read-only state, whether it gets its right-click menu.
    ValueEdit->Loaded();

    OKBtn = new QPushButton(QStringLiteral("OK"), this);
    OKBtn->setObjectName(QStringLiteral("OKBtn"));
    OKBtn->setGeometry(96, 184, 75, 23);
    // As the default button, OK also receives Return pressed in the value field, since the field
    // passes Return on.
    OKBtn->setDefault(true);
    // A click leaves the focus in the value field, so OK itself checks the text as it was typed;
    // taking the focus would run the field's exit check first, put the last accepted value back
    // and let OK write that one.
    OKBtn->setFocusPolicy(Qt::TabFocus);

    connect(OKBtn, &QPushButton::clicked, this, [this] { OKBtnClick(); });

    CentreOnScreen(this, owner);
    FormCreate();
}

void TDravikWriteTagDialog::FormCreate() {
    TagListbox->clear();
    // With no owner, no connection or no live connection, the list stays empty and SelectedIndex
    // can only give -1.
    if (owner_ && owner_->Connected && owner_->Connection) {
        for (const std::string& itemId : owner_->Connection->ItemIDs)
            TagListbox->addItem(QString::fromStdString(AnsiToUtf8(itemId)));
    }
    // Leaves no line selected, so the user has to choose one before OK means a real item.
    TagListbox->clearSelection();
}

int TDravikWriteTagDialog::SelectedIndex() const {
    const QList<QListWidgetItem*> selected = TagListbox->selectedItems();
    return selected.isEmpty() ? -1 : TagListbox->row(selected.first());
}

void TDravikWriteTagDialog::OKBtnClick() {
    // CheckText returns 0 for an accepted text. A read-only field accepts any text, so it is never
    // refused here.
    if (ValueEdit->CheckText() != 0 && !ValueEdit->isReadOnly()) {
        ValueEdit->ValidateOnExit();
        return;
    }
    done(mrOk);
}

void TDravikWriteTagDialog::reject() {
    done(mrCancel);
}

void TDravikWriteTagDialog::keyPressEvent(QKeyEvent* e) {
    // Only an unmodified Escape is swallowed. Other keys, Return included, go on to QDialog.
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}
