/*
 * Builds a small always-on-top dialog with one name field and OK and Cancel buttons. OK answers
 * mrOk; Cancel, Escape and closing the window answer mrCancel. After exec, the caller reads
 * NameEdit.
 */
#include "plugin/ui/virelon_add_item_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "opc/ui/form_support.h"
#include "plugin/ui/detail/form.h"

namespace virelon {

using namespace form;

TVirelonAddItemDialog::TVirelonAddItemDialog(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("VirelonAddItemDialog"));
    SetUpFixedDialog(this, QStringLiteral("Add item"), 313, 113, true);

    NameEdit = new QLineEdit(this);
    NameEdit->setObjectName(QStringLiteral("NameEdit"));
    NameEdit->setGeometry(80, 32, 217, 21);
    Label1 = MakeLabel(this, "Label1", QStringLiteral("&Item name:"), 16, 36);
    SetLabelBuddy(Label1, NameEdit);
    OKBtn = MakeButton(this, "OKBtn", QStringLiteral("OK"), 79, 80, 75, 25);
    OKBtn->setDefault(true);
    CancelBtn = MakeButton(this, "CancelBtn", QStringLiteral("Cancel"), 159, 80, 75, 25);
    connect(OKBtn, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(mrCancel); });

    setTabOrder(NameEdit, OKBtn);
    setTabOrder(OKBtn, CancelBtn);
    NameEdit->setFocus();
}

// QDialog's reject would answer Rejected (0); answering mrCancel (2) instead gives Escape and the
// close button the same result as the Cancel button.
void TVirelonAddItemDialog::reject() {
    done(mrCancel);
}

}  // namespace virelon
