/*
 * Builds the server selection window from a variant's layout, lists a machine's servers on
 * request, and closes with the system's modal results. The constructor creates the controls in
 * form order, so the labels are numbered Label1, Label2, ... from top to bottom, and then connects
 * the buttons and the menu. Browse asks the variant's ListServers for paired names and class
 * identifiers and passes each pair through ShowsServer. It also records the listed machine, so
 * that showEvent can list again when the machine field was changed before showing. A right-click
 * selects the row under the mouse, and the pop-up entries copy that row's name or class identifier
 * into the server field.
 */
#include "opc/ui/server_selection_dialog.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QPushButton>
#include <QTreeWidget>

#include "opc/ui/form_support.h"

namespace {

// Restores the cursor on every way out of the listing.
class HourglassCursor {
  public:
    HourglassCursor() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
    ~HourglassCursor() { QApplication::restoreOverrideCursor(); }
    // Copying is deleted so that each override set is matched by exactly one restore.
    HourglassCursor(const HourglassCursor&) = delete;
    HourglassCursor& operator=(const HourglassCursor&) = delete;
};

}  // namespace

TServerSelectionDialog::TServerSelectionDialog(QWidget* owner, const ServerSelectionLayout& layout)
    : QDialog(owner) {
    // CustomizeWindowHint drops Qt's default decorations, so only the title, system menu and close
    // button listed here appear, with no minimize or maximize button.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (layout.stayOnTop)
        flags |= Qt::WindowStaysOnTopHint;
    setWindowFlags(flags);
    setWindowTitle(layout.caption);
    setFont(FormFont());
    FixClientArea(this, layout.clientArea.width(), layout.clientArea.height());

    // Captured by reference and incremented before use, so the first label is Label1. An absent
    // machine hint shifts the later numbers: the server label is Label3 with the hint and Label2
    // without it.
    int labelNumber = 0;
    auto label = [&](const ServerSelectionLayout::Text& text) {
        return PlaceLabel(this, QStringLiteral("Label%1").arg(++labelNumber), text.text, text.pos);
    };

    QLabel* machineLabel = label(layout.machineLabel);
    MachineEdit = new QLineEdit(this);
    MachineEdit->setObjectName(QStringLiteral("MachineEdit"));
    MachineEdit->setGeometry(layout.machineEdit);
    SetLabelBuddy(machineLabel, MachineEdit);
    if (layout.machineHint)
        label(*layout.machineHint);

    BrowseButton = new QPushButton(QStringLiteral("Browse"), this);
    BrowseButton->setObjectName(QStringLiteral("BrowseButton"));
    BrowseButton->setGeometry(layout.browseButton);
    // In a QDialog an auto-default button becomes the default while it has the focus. Turning it
    // off keeps Enter on OK even after Browse was clicked.
    BrowseButton->setAutoDefault(false);

    QLabel* serverLabel = label(layout.serverLabel);
    ServerEdit = new QLineEdit(this);
    ServerEdit->setObjectName(QStringLiteral("ServerEdit"));
    ServerEdit->setGeometry(layout.serverEdit);
    SetLabelBuddy(serverLabel, ServerEdit);

    label(layout.listLabel);
    ListView1 = new QTreeWidget(this);
    ListView1->setObjectName(QStringLiteral("ListView1"));
    ListView1->setGeometry(layout.listView);
    ListView1->setColumnCount(2);
    ListView1->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("ClassID")});
    ListView1->setColumnWidth(0, layout.nameColumnWidth);
    ListView1->setColumnWidth(1, layout.classIdColumnWidth);
    // Without stretching, the ClassID column keeps the layout's width instead of filling the rest
    // of the view.
    ListView1->header()->setStretchLastSection(false);
    ListView1->setRootIsDecorated(false);
    ListView1->setItemsExpandable(false);
    ListView1->setUniformRowHeights(true);
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView1->setExpandsOnDoubleClick(false);
    // The selected row stays visible when the list loses the focus.
    QPalette palette = ListView1->palette();
    palette.setColor(QPalette::Inactive, QPalette::Highlight,
                     palette.color(QPalette::Active, QPalette::Highlight));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     palette.color(QPalette::Active, QPalette::HighlightedText));
    ListView1->setPalette(palette);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Selectserverbyname1 = PopupMenu1->addAction(QStringLiteral("Select server by name"));
    Selectserverbyname1->setObjectName(QStringLiteral("Selectserverbyname1"));
    SelectserverbyClassID1 = PopupMenu1->addAction(QStringLiteral("Select server by ClassID"));
    SelectserverbyClassID1->setObjectName(QStringLiteral("SelectserverbyClassID1"));
    // A right-click then emits customContextMenuRequested with a position in viewport coordinates,
    // which ListViewContextMenu maps to the screen.
    ListView1->setContextMenuPolicy(Qt::CustomContextMenu);

    label(layout.listHint);

    OKBtn = new QPushButton(QStringLiteral("OK"), this);
    OKBtn->setObjectName(QStringLiteral("OKBtn"));
    OKBtn->setGeometry(layout.okButton);
    OKBtn->setDefault(true);

    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    CancelBtn->setGeometry(layout.cancelButton);
    CancelBtn->setAutoDefault(false);

    connect(BrowseButton, &QPushButton::clicked, this, [this] { BrowseButtonClick(); });
    connect(Selectserverbyname1, &QAction::triggered, this, [this] { Selectserverbyname1Click(); });
    connect(SelectserverbyClassID1, &QAction::triggered, this,
            [this] { SelectserverbyClassID1Click(); });
    connect(ListView1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { ListViewContextMenu(pos); });
    // Virtual dispatch reaches the variant's OK once construction is complete.
    connect(OKBtn, &QPushButton::clicked, this, [this] { OKBtnClick(); });
    // This goes through the reject override, so Cancel gives 2 just as Escape and the close box
    // do.
    connect(CancelBtn, &QPushButton::clicked, this, [this] { reject(); });

    // Centring uses the window's size, so it must come after FixClientArea has set that size.
    CentreOnScreen(this, owner);
    MachineEdit->setFocus();
}

TServerSelectionDialog::~TServerSelectionDialog() = default;

void TServerSelectionDialog::BrowseButtonClick() {
    std::vector<QString> names;
    std::vector<QString> classIds;
    // Declared before the listing so the wait cursor covers the enumeration. It is restored when
    // the function leaves, including by an exception.
    HourglassCursor hourglass;
    const QString machine = MachineEdit->text();
    // Recorded before listing, so a machine whose listing came back empty still counts as listed,
    // and showEvent will not list it again.
    listedMachine_ = machine;
    ListServers(machine, names, classIds);
    // Cleared even when the new listing is empty, so rows of a previous machine never stay.
    ListView1->clear();
    // Stops at the shorter vector: with three names and two class identifiers, two rows are shown.
    for (size_t i = 0; i < names.size() && i < classIds.size(); ++i) {
        if (!ShowsServer(names[i], machine))
            continue;
        auto* row = new QTreeWidgetItem(ListView1);
        row->setText(0, names[i]);
        row->setText(1, classIds[i]);
    }
}

// For example, a caller presets MachineEdit to "PLANT2" while the list holds this computer's
// servers (listedMachine_ empty). The texts differ, so the list is rebuilt before the dialog is
// seen.
void TServerSelectionDialog::showEvent(QShowEvent* event) {
    // The block's dialog presets the block's machine: a list of another machine's servers
    // beside it would offer servers that machine does not have.
    if (MachineEdit->text() != listedMachine_)
        BrowseButtonClick();
    QDialog::showEvent(event);
}

void TServerSelectionDialog::Selectserverbyname1Click() {
    // The current item can exist without being selected, so both are checked before copying.
    if (QTreeWidgetItem* row = ListView1->currentItem(); row && row->isSelected())
        ServerEdit->setText(row->text(0));
}

void TServerSelectionDialog::SelectserverbyClassID1Click() {
    if (QTreeWidgetItem* row = ListView1->currentItem(); row && row->isSelected())
        ServerEdit->setText(row->text(1));
}

void TServerSelectionDialog::OKBtnClick() {
    done(mrOk);
}

void TServerSelectionDialog::reject() {
    done(mrCancel);
}

// The base class shows every entry; TVirelonSearchDialog narrows this.
bool TServerSelectionDialog::ShowsServer(const QString&, const QString&) const {
    return true;
}

void TServerSelectionDialog::ListViewContextMenu(const QPoint& pos) {
    // The hint under the list tells the user to pick a server with the right button, so the
    // row under the mouse is selected before the menu opens.
    if (QTreeWidgetItem* row = ListView1->itemAt(pos)) {
        // Setting the item both current and selected is what the pop-up entries check. A
        // right-click on empty space opens the menu without changing the selection.
        ListView1->setCurrentItem(row);
        row->setSelected(true);
    }
    PopupMenu1->popup(ListView1->viewport()->mapToGlobal(pos));
}
