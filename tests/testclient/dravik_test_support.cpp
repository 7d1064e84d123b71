/*
 * Gives each window test a freshly shown main window and helpers that drive it as a user would.
 * Each dialog helper registers a WhenModal action first and then clicks the button that opens the
 * dialog, so the click returns only after the action has filled in and closed the dialog. The tick
 * counter is bumped after the window's own timer handler, which lets tests wait for whole ticks.
 * The readers take apart the list's "id = value" lines and the memo's status lines.
 */
#include "tests/testclient/dravik_test_support.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTest>

namespace dravik_test {

void DravikTest::SetUp() {
    WindowTest::SetUp();
    if (HasFatalFailure())
        return;
    form = std::make_unique<TForm1>();
    // Connected after the window's own handler, so a count means a finished tick.
    QObject::connect(form->Timer1, &QTimer::timeout, form.get(), [this] { ++ticks; });
    form->show();
}

void DravikTest::TearDown() {
    form.reset();
    WindowTest::TearDown();
}

void DravikTest::ConnectThroughDialog(const QString& server, const QString& machine) {
    WhenModal<TDravikConnectDialog>([server, machine](TDravikConnectDialog* dialog) {
        dialog->MachineEdit->setText(machine);
        dialog->ServerEdit->setText(server);
        dialog->OKBtn->click();
    });
    form->Button2->click();
}

void DravikTest::AddThroughDialog(const QString& itemId) {
    WhenModal<TDravikAddTagDialog>([itemId](TDravikAddTagDialog* dialog) {
        const QList<QListWidgetItem*> found = dialog->ListBox1->findItems(itemId, Qt::MatchExactly);
        // Cancelling ends the modal loop, so a missing item fails the test instead of leaving the
        // click waiting forever.
        if (found.isEmpty()) {
            ADD_FAILURE() << "the add dialog does not list " << itemId.toStdString();
            dialog->CancelBtn->click();
            return;
        }
        dialog->ListBox1->setCurrentItem(found.first());
        dialog->OKBtn->click();
    });
    form->Button4->click();
}

void DravikTest::WriteThroughDialog(int line, const QString& value, WriteClosing closing) {
    WhenModal<TDravikWriteTagDialog>([line, value, closing](TDravikWriteTagDialog* dialog) {
        if (line >= 0)
            dialog->TagListbox->setCurrentRow(line);
        // Focus and select-all come before typing, so the keys replace the editor's text (for
        // example its "0.00") instead of adding to it.
        dialog->ValueEdit->setFocus();
        dialog->ValueEdit->selectAll();
        QTest::keyClicks(dialog->ValueEdit, value);
        switch (closing) {
            case WriteClosing::OkButton:
                dialog->OKBtn->click();
                break;
            case WriteClosing::EnterKey:
                QTest::keyClick(dialog->ValueEdit, Qt::Key_Return);
                break;
            case WriteClosing::CloseBox:
                dialog->close();
                break;
        }
    });
    form->Button5->click();
}

QStringList DravikTest::Lines() const {
    QStringList lines;
    for (int i = 0; i < form->ListBox1->count(); ++i)
        lines << form->ListBox1->item(i)->text();
    return lines;
}

QStringList DravikTest::StatusLines() const {
    const QString text = form->Memo1->toPlainText();
    // Splitting an empty text would give one empty line, so an empty memo answers no lines at all.
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

QString DravikTest::LineValue(int i) const {
    // A line not listed yet answers a text that no value equals, so WaitForLineValue keeps waiting
    // for it.
    if (i >= form->ListBox1->count())
        return QStringLiteral("<no line>");
    const QString line = form->ListBox1->item(i)->text();
    const qsizetype at = line.lastIndexOf(QStringLiteral(" = "));
    // The last " = " splits the line. For "Number.R8 = 2.5", at is 9, so mid(12) gives "2.5"; a
    // line without " = " is answered whole.
    return at < 0 ? line : line.mid(at + 3);
}

bool DravikTest::WaitForLineValue(int i, const QString& value) {
    return WaitFor([&] { return LineValue(i) == value; });
}

bool DravikTest::WaitForTicks(int count) {
    // Counted from now, and ticks only grows while WaitFor runs the event loop: with ticks at 5
    // and count 2, it waits until ticks reaches 7.
    const int target = ticks + count;
    return WaitFor([&] { return ticks >= target; });
}

bool IsStatusLine(const QString& line, const QString& prefix) {
    if (!line.startsWith(prefix))
        return false;
    // The timestamp is the user's short date, a blank and the long time: at least one digit.
    return line.mid(prefix.size()).contains(QRegularExpression(QStringLiteral("\\d")));
}

void ExpectShutdownSeen(const TForm1& form, const Recorder& recorder, int statusLinesBefore) {
    EXPECT_FALSE(form.Connected);
    EXPECT_EQ(form.Connection, nullptr);
    EXPECT_TRUE(form.LogUserDisconnect);
    EXPECT_EQ(form.windowTitle(),
              QStringLiteral("KORVA OPC Test Client (Server requested disconnect.)"));
    EXPECT_EQ(recorder.beeps, 1);
    EXPECT_EQ(form.ListBox1->count(), 0);
    const QStringList lines = form.Memo1->toPlainText().split(u'\n');
    ASSERT_EQ(lines.size(), statusLinesBefore + 1);
    // One line, the shutdown's own: no user-disconnect line for it.
    EXPECT_TRUE(IsStatusLine(lines.back(), QStringLiteral("Server requested disconnect at ")))
        << lines.back().toStdString();
}

}  // namespace dravik_test
