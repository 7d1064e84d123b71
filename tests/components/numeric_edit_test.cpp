// The numeric edit fields driven through Qt Test on the offscreen platform, without the
// string-resource library: the built-in German texts.
#include <QAction>
#include <QClipboard>
#include <QDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "components/qncomps_library.h"
#include "components/ui/qncomps.h"
#include "tests/components/qt_test_support.h"
#include "tests/support/private_registry.h"

namespace {

using qncomps_test::Drain;
using qncomps_test::Recorder;
using qncomps_test::WaitFor;

// The range box's caption, which is also the start of its text.
const QString kRange = QString::fromUtf8("Zulässiger Wertebereich");

class EditTest : public ::testing::Test {
  protected:
    // The library is initialized before any field exists, and TearDown destroys the form before
    // finalizing it.
    void SetUp() override {
        QnCompsInitialize(SuiteVersion::Quintor7);
        form_ = std::make_unique<QWidget>();
        form_->setObjectName("Form");
        layout_ = new QVBoxLayout(form_.get());
        // Other is the one plain field. Focus moves to it when a check passes, and the exit tests
        // expect it to have the focus then.
        other_ = new QLineEdit(form_.get());
        other_->setObjectName("Other");
        layout_->addWidget(other_);
    }
    void TearDown() override {
        form_.reset();
        QnCompsFinalize();
    }

    template <typename Field>
    Field* Add(const char* name = "Field") {
        auto* field = new Field(form_.get());
        field->setObjectName(name);
        // Each field goes in above Other, which stays last in the layout.
        layout_->insertWidget(layout_->count() - 1, field);
        return field;
    }
    // Shows the form, activates it and puts the focus into `field`.
    void ShowAndFocus(QWidget* field) {
        form_->show();
        form_->activateWindow();
        // Focus only settles in an active window, so the field cannot take it before this wait
        // succeeds.
        ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
        field->setFocus(Qt::OtherFocusReason);
        // Focus changes arrive as events, so the helper waits until the field really has the
        // focus.
        ASSERT_TRUE(WaitFor([&] { return field->hasFocus(); }));
    }

    korva::test::PrivateRegistry registry_;
    std::unique_ptr<QWidget> form_;
    QVBoxLayout* layout_ = nullptr;
    QLineEdit* other_ = nullptr;
};

// ---- Key filter -------------------------------------------------------------------------------

struct KeyCase {
    const char* label;
    bool integer;
    bool beep;
    // setText in the test puts the cursor at the end, so typed keys are appended.
    const char* start;  // text before, cursor at the end
    std::function<void(QWidget*)> type;
    const char* text;  // text after
    int beeps;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << '"' << c.label << '"';
}

class KeyFilter : public EditTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyFilter, PassesOnlyTheAcceptedCharacters) {
    const KeyCase& c = GetParam();
    TNumericEdit* field = c.integer ? static_cast<TNumericEdit*>(Add<TIntegerEdit>())
                                    : static_cast<TNumericEdit*>(Add<TRealEdit>());
    field->SetBeep(c.beep);
    ShowAndFocus(field);
    field->setText(c.start);
    // The clipboard holds digits, so a paste that got past the filter would show up as "123" in
    // the text.
    QApplication::clipboard()->setText("123");
    // Created after the setup, so only beeps from the typing are counted.
    Recorder recorder;
    c.type(field);
    EXPECT_EQ(field->text(), c.text);
    EXPECT_EQ(recorder.beeps, c.beeps);
}

auto Chars(const char* s) {
    return [s](QWidget* w) { QTest::keyClicks(w, s); };
}
auto Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    return [key, mods](QWidget* w) { QTest::keyClick(w, key, mods); };
}

// RealKeepsGoodKeysAroundARefusedOne types "1,5": the comma is dropped with one beep, and "15"
// remains. DeleteAndArrowsTypeNothing moves the cursor to after the "1" of "123" and deletes the
// "2", leaving "13". Ctrl+V beeps once and pastes nothing, even with digits on the clipboard.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyFilter,
    ::testing::Values(
        KeyCase{"RealRefusesComma", false, true, "", Chars(","), "", 1},
        KeyCase{"RealRefusesX", false, true, "", Chars("x"), "", 1},
        KeyCase{"RealRefusesBlank", false, true, "", Chars(" "), "", 1},
        KeyCase{"RealTakesNumberCharacters", false, true, "", Chars("-1.5e+3E"), "-1.5e+3E", 0},
        KeyCase{"RealRefusedWithoutBeep", false, false, "", Chars(",x"), "", 0},
        KeyCase{"RealKeepsGoodKeysAroundARefusedOne", false, true, "", Chars("1,5"), "15", 1},
        KeyCase{"IntegerRefusesFullStop", true, true, "", Chars("."), "", 1},
        KeyCase{"IntegerRefusesE", true, true, "", Chars("e"), "", 1},
        KeyCase{"IntegerTakesSignsAndDigits", true, true, "", Chars("+-0123456789"), "+-0123456789",
                0},
        KeyCase{"BackspaceIsAccepted", true, true, "123", Key(Qt::Key_Backspace), "12", 0},
        KeyCase{"CtrlVPastesNothing", false, true, "", Key(Qt::Key_V, Qt::ControlModifier), "", 1},
        KeyCase{"CtrlXCutsNothing", true, true, "42",
                [](QWidget* w) {
                    QTest::keyClick(w, Qt::Key_Home, Qt::ShiftModifier);
                    QTest::keyClick(w, Qt::Key_X, Qt::ControlModifier);
                },
                "42", 1},
        KeyCase{"CtrlASelectsAllSoTypingReplacesTheText", false, true, "0.00",
                [](QWidget* w) {
                    QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
                    QTest::keyClicks(w, "77.25");
                },
                "77.25", 0},
        KeyCase{"CtrlZUndoesTyping", true, true, "",
                [](QWidget* w) {
                    QTest::keyClicks(w, "5");
                    QTest::keyClick(w, Qt::Key_Z, Qt::ControlModifier);
                },
                "", 0},
        KeyCase{"DeleteAndArrowsTypeNothing", true, true, "123",
                [](QWidget* w) {
                    QTest::keyClick(w, Qt::Key_Home);
                    QTest::keyClick(w, Qt::Key_Right);
                    QTest::keyClick(w, Qt::Key_Delete);
                },
                "13", 0}),
    [](const auto& info) { return std::string(info.param.label); });

// Ctrl+C is refused with a beep and leaves the clipboard as it was.
TEST_F(EditTest, CopyShortcutCopiesNothing) {
    auto* field = Add<TRealEdit>();
    ShowAndFocus(field);
    field->setText("2.5");
    field->selectAll();
    QApplication::clipboard()->setText("before");
    Recorder recorder;
    QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    EXPECT_EQ(recorder.beeps, 1);
}

// The field lets Return through without a beep, so the dialog's default button still accepts.
TEST_F(EditTest, ReturnStillReachesTheDialogsDefaultButton) {
    QDialog dialog;
    auto* field = new TRealEdit(&dialog);
    auto* ok = new QPushButton("OK", &dialog);
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(field);
    layout->addWidget(ok);
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    field->setFocus();
    Recorder recorder;
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(recorder.beeps, 0);
}

// ---- The exit check ---------------------------------------------------------------------------

struct ExitCase {
    const char* label;
    bool integer;
    double minValue, maxValue;
    bool zeroAllowed;
    double stored;
    const char* text;
    // Indexes kBuiltInTexts: 1 bad format, 2 too big, 3 too small, 4 zero not allowed.
    int code;  // 0: accepted
    const char* textAfter;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << '"' << c.label << '"';
}

class ExitCheck : public EditTest, public ::testing::WithParamInterface<ExitCase> {};

// Entry 0 stands for an accepted text and is never shown.
const char* const kBuiltInTexts[] = {"", "Falsches Zahlenformat", "Zahlenwert zu groß",
                                     "Zahlenwert zu klein", "Zahlenwert 0 nicht erlaubt"};

TEST_P(ExitCheck, RefusesBadTextsAfterTheFocusHasMoved) {
    const ExitCase& c = GetParam();
    TNumericEdit* field;
    std::function<double()> value;
    if (c.integer) {
        auto* f = Add<TIntegerEdit>();
        f->SetMinValue(int32_t(c.minValue));
        f->SetMaxValue(int32_t(c.maxValue));
        f->SetValue(int32_t(c.stored));
        // Reads the value as a double, so both field types can be compared the same way below.
        value = [f] { return double(f->Value()); };
        field = f;
    } else {
        auto* f = Add<TRealEdit>();
        f->SetMinValue(c.minValue);
        f->SetMaxValue(c.maxValue);
        f->SetValue(c.stored);
        value = [f] { return double(f->Value()); };
        field = f;
    }
    field->SetIsZeroAllowed(c.zeroAllowed);
    ShowAndFocus(field);
    field->setText(c.text);
    QString textOnExit;
    // The form's exit signal fires during the focus change and records the text at that moment.
    QObject::connect(field, &TNumericEdit::exited, [&] { textOnExit = field->text(); });

    // Given the field, the recorder also notes where the focus is and what the field's text is
    // when each box opens.
    Recorder recorder(field);
    QTest::keyClick(field, Qt::Key_Tab);
    // The form's exit event saw the text as the user left it.
    EXPECT_EQ(textOnExit, c.text);
    // The message is posted: it opens only once the focus change is over.
    EXPECT_TRUE(recorder.boxes.empty());
    // Runs the posted message event, which takes the focus back and opens the box.
    Drain();
    EXPECT_EQ(field->text(), c.textAfter);
    if (c.code == 0) {
        EXPECT_TRUE(recorder.boxes.empty());
        EXPECT_TRUE(other_->hasFocus());
        EXPECT_DOUBLE_EQ(value(), std::stod(c.textAfter));
        return;
    }
    ASSERT_EQ(recorder.boxes.size(), 1u);
    const auto& shown = recorder.boxes[0];
    EXPECT_EQ(shown.request.text, QString::fromUtf8(kBuiltInTexts[c.code]));
    EXPECT_EQ(shown.request.caption, "Fehler");
    EXPECT_EQ(shown.request.flags, MB_ICONWARNING | MB_TASKMODAL);
    EXPECT_EQ(shown.request.owner, form_.get()) << "the active window";
    EXPECT_EQ(shown.focusAtDisplay, field);  // the focus went back before the box opened
    EXPECT_EQ(shown.fieldTextAtDisplay, c.textAfter);
    EXPECT_TRUE(field->hasFocus());
    // A refused text leaves the stored value as it was, and the field shows that value again.
    EXPECT_DOUBLE_EQ(value(), c.stored);
}

// RealAboveRange: 10.5 is above the maximum of 10, which gives code 2, and the text goes back to
// the stored "1". RealInvertedRange has a minimum of 10 and a maximum of 5, so 7 fails as too
// small (code 3). IntegerBeyond32Bits: 9999999999 does not fit in 32 bits and is reported as too
// big.
INSTANTIATE_TEST_SUITE_P(
    Table, ExitCheck,
    ::testing::Values(ExitCase{"RealEmpty", false, 0, 0, true, 2.5, "", 1, "2.5"},
                      ExitCase{"RealLoneMinus", false, 0, 0, true, 2.5, "-", 1, "2.5"},
                      ExitCase{"RealInvertedRange", false, 10, 5, true, 8, "7", 3, "8"},
                      ExitCase{"RealZeroBanned", false, 0, 0, false, 1, "0.0", 4, "1"},
                      ExitCase{"RealAboveRange", false, 0, 10, true, 1, "10.5", 2, "1"},
                      ExitCase{"RealAccepted", false, 0, 100, true, 1, "12.5", 0, "12.5"},
                      ExitCase{"IntegerAboveRange", true, 0, 1000, true, 10, "1001", 2, "10"},
                      ExitCase{"IntegerBeyond32Bits", true, 0, 0, true, 10, "9999999999", 2, "10"},
                      ExitCase{"IntegerEmpty", true, 0, 0, true, 0, "", 1, "0"},
                      ExitCase{"IntegerAccepted", true, 0, 1000, false, 10, "42", 0, "42"}),
    [](const auto& info) { return std::string(info.param.label); });

// A click elsewhere is also an exit. The box is posted, so the test waits for it rather than
// reading it at once.
TEST_F(EditTest, MouseClickElsewhereIsAnExitToo) {
    auto* field = Add<TIntegerEdit>();
    ShowAndFocus(field);
    field->setText("");
    Recorder recorder;
    QTest::mouseClick(other_, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return recorder.boxes.size() == 1; }));
    EXPECT_EQ(recorder.boxes[0].request.text, "Falsches Zahlenformat");
    EXPECT_TRUE(field->hasFocus());
}

// A read-only field passes the check with any text, and its stored value is not read from that
// text.
TEST_F(EditTest, ReadOnlyFieldAcceptsAnyText) {
    auto* field = Add<TRealEdit>();
    field->SetValue(3);
    field->setReadOnly(true);
    ShowAndFocus(field);
    field->setText("abc");
    Recorder recorder;
    EXPECT_TRUE(field->ValidateOnExit());
    QTest::keyClick(field, Qt::Key_Tab);
    Drain();
    EXPECT_TRUE(recorder.boxes.empty());
    EXPECT_EQ(field->text(), "abc");
    EXPECT_TRUE(other_->hasFocus());
    EXPECT_EQ(field->Value(), 3);
}

// The second field's "0" would fail, since zero is banned there, but it is never checked. It holds
// the focus only for a moment before it goes back to the first field.
TEST_F(EditTest, FocusTakenBackIsNotCheckedInTheNextField) {
    // Both fields hold bad texts; leaving the first must report the first only, and the second,
    // which never really got the focus, is not checked.
    auto* first = Add<TIntegerEdit>("First");
    auto* second = Add<TIntegerEdit>("Second");
    second->SetIsZeroAllowed(false);
    ShowAndFocus(first);
    first->setText("");
    second->setText("0");
    Recorder recorder;
    QTest::keyClick(first, Qt::Key_Tab);
    Drain();
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].request.text, "Falsches Zahlenformat");
    EXPECT_TRUE(first->hasFocus());
    EXPECT_EQ(second->text(), "0");
}

// Codes outside 1 to 4 (here 0, 5 and -1) open nothing, so only code 4's text is shown.
TEST_F(EditTest, ValueErrorMessageShowsOnlyTheFourCodes) {
    auto* field = Add<TRealEdit>();
    ShowAndFocus(field);
    Recorder recorder;
    for (intptr_t code : {0, 5, -1, 4})
        QCoreApplication::postEvent(field, new NumericErrorEvent(code));
    Drain();
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].request.text, "Zahlenwert 0 nicht erlaubt");
}

// ---- Value read and write ---------------------------------------------------------------------

TEST_F(EditTest, ValueWriteFormatsAndValueReadKeepsTheStoredValueOutsideTheRange) {
    // A new integer field shows "0". With blanks allowed, the formatted 5 keeps its leading
    // blanks, "  5".
    auto* integer = Add<TIntegerEdit>();
    EXPECT_EQ(integer->text(), "0");
    integer->SetValue(5);
    EXPECT_EQ(integer->text(), "5");
    integer->SetNoBlanks(false);
    integer->SetValue(5);
    EXPECT_EQ(integer->text(), "  5");

    auto* real = Add<TRealEdit>("Real");
    EXPECT_EQ(real->text(), "0.00");
    EXPECT_EQ(real->Format(), "%16.10g");
    // The "default" format gives the shortest text, "1.5".
    real->SetFormat("default");
    real->SetValue(1.5L);
    EXPECT_EQ(real->text(), "1.5");
    real->SetMinValue(0);
    real->SetMaxValue(10);
    real->SetValue(5);
    // "11" is outside 0 to 10, so Value keeps the stored 5 while the text stays "11". An in-range
    // text such as "7.25" is read back as the value.
    real->setText("11");
    EXPECT_EQ(real->Value(), 5);
    EXPECT_EQ(real->text(), "11");
    real->setText("7.25");
    EXPECT_EQ(real->Value(), 7.25L);
}

// ---- Right click ------------------------------------------------------------------------------

TEST_F(EditTest, IntegerRightClickShowsTheRangeUnlessTagIsNegative) {
    auto* field = Add<TIntegerEdit>();
    field->SetMinValue(0);
    field->SetMaxValue(1000);
    field->SetIsZeroAllowed(false);
    ShowAndFocus(field);
    Recorder recorder;
    // A negative tag turns off the range box.
    field->SetTag(-1);
    QTest::mousePress(field, Qt::RightButton, {}, QPoint(4, 4));
    QTest::mouseRelease(field, Qt::RightButton, {}, QPoint(4, 4));
    Drain();
    EXPECT_TRUE(recorder.boxes.empty());

    field->SetTag(0);
    QTest::mousePress(field, Qt::RightButton, {}, QPoint(4, 4));
    // The box opens on the press itself, with no Drain needed. It shows the range with its \n\r
    // and \r\n breaks, plus a note that zero is not allowed.
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].request.text,
              QString::fromUtf8(
                  "Zulässiger Wertebereich:\n\rvon: 0\n\rbis: 1000\r\n(Wert 0 nicht erlaubt)"));
    EXPECT_EQ(recorder.boxes[0].request.caption, kRange);
    EXPECT_EQ(recorder.boxes[0].request.flags, MB_ICONWARNING | MB_TASKMODAL);
    EXPECT_EQ(recorder.boxes[0].request.owner, form_.get()) << "the active window";

    // The left button does nothing; nor does a read-only field.
    QTest::mousePress(field, Qt::LeftButton, {}, QPoint(4, 4));
    field->setReadOnly(true);
    QTest::mousePress(field, Qt::RightButton, {}, QPoint(4, 4));
    EXPECT_EQ(recorder.boxes.size(), 1u);
}

// The block's parameter dialog stays on top of every window: a message box without an owner
// opened behind it, and the dialog seemed frozen. The range and the error message open above the
// active window, owned by it, and still block the whole program.
TEST_F(EditTest, MessagesOpenAboveTheActiveStayOnTopDialog) {
    // The dialog stays on top, so a box without an owner could open behind it. The boxes must be
    // owned by the active dialog instead.
    QDialog dialog(form_.get(), Qt::Dialog | Qt::WindowStaysOnTopHint);
    auto* layout = new QVBoxLayout(&dialog);
    auto* field = new TIntegerEdit(&dialog);
    field->SetMinValue(0);
    field->SetMaxValue(10);
    layout->addWidget(field);
    layout->addWidget(new QLineEdit(&dialog));
    form_->show();
    dialog.show();
    auto focusField = [&] {
        dialog.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        field->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(WaitFor([&] { return field->hasFocus(); }));
    };
    focusField();

    struct Seen {
        QWidget* owner;
        Qt::WindowModality modality;
    };
    std::vector<Seen> seen;
    // Polls every 2 ms from inside each box's modal loop and closes the box, noting its owner and
    // modality first.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen.push_back({box->parentWidget(), box->windowModality()});
            box->reject();
        }
    });
    closer.start(2);
    // The range box is modal, so the press returns only after the timer has closed it.
    QTest::mousePress(field, Qt::RightButton, {}, QPoint(4, 4));  // the range
    ASSERT_EQ(seen.size(), 1u) << "the range message opened and was closed";
    focusField();
    field->setText("99");
    // 99 is above the maximum of 10, which triggers the posted error box that the WaitFor below
    // catches.
    QTest::keyClick(field, Qt::Key_Tab);  // out of range: the error message
    ASSERT_TRUE(WaitFor([&] { return seen.size() == 2; }));
    for (const Seen& box : seen) {
        EXPECT_EQ(box.owner, &dialog);
        EXPECT_EQ(box.modality, Qt::ApplicationModal);
    }
}

// A handler set with SetOnMouseDown replaces the right-click range box entirely. It receives the
// sender, the button and the point, 7 and 3.
TEST_F(EditTest, FormsCanReplaceTheMouseDownEvent) {
    auto* field = Add<TIntegerEdit>();
    ShowAndFocus(field);
    Recorder recorder;
    std::vector<std::tuple<TNumericEdit*, Qt::MouseButton, int, int>> calls;
    field->SetOnMouseDown([&](TNumericEdit* sender, Qt::MouseButton button, Qt::KeyboardModifiers,
                              int x, int y) { calls.emplace_back(sender, button, x, y); });
    QTest::mousePress(field, Qt::RightButton, {}, QPoint(7, 3));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_tuple(static_cast<TNumericEdit*>(field), Qt::RightButton, 7, 3));
    EXPECT_TRUE(recorder.boxes.empty());
}

QStringList Captions(QMenu* menu) {
    QStringList captions;
    for (QAction* action : menu->actions())
        captions << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return captions;
}

QAction* Entry(QMenu* menu, const QString& caption) {
    for (QAction* action : menu->actions())
        if (action->text() == caption)
            return action;
    // Reports a missing caption as a test failure and returns null.
    ADD_FAILURE() << "no entry " << caption.toStdString();
    return nullptr;
}

TEST_F(EditTest, RealPopUpOffersRangeCopyAndPaste) {
    auto* field = Add<TRealEdit>();
    field->SetMinValue(0.5L);
    field->SetMaxValue(2.5L);
    // Loaded is where the field builds its right-click menu.
    field->Loaded();
    ShowAndFocus(field);
    field->setText("");  // a bad text: opening the menu is no exit
    Recorder recorder;
    for (int round = 0; round < 2; ++round) {  // rebuilt, not appended to, on every click
        QTest::mousePress(field, Qt::RightButton, {}, QPoint(4, 4));
        QMenu* menu = field->PopupMenu();
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(WaitFor([&] { return menu->isVisible(); }));
        EXPECT_EQ(Captions(menu),
                  QStringList({"Wertebereich...", "Kopieren", QString::fromUtf8("Einfügen")}));
        // Data 0 marks the fixed entries; only the conversion entries carry a number.
        for (QAction* action : menu->actions())
            EXPECT_EQ(action->data().toInt(), 0);
        menu->close();
    }
    Drain();
    EXPECT_TRUE(recorder.boxes.empty());

    QTest::mousePress(field, Qt::RightButton, {}, QPoint(4, 4));
    // The range entry shows the same box as a right click, with 0.5 and 2.5 as its limits.
    Entry(field->PopupMenu(), "Wertebereich...")->trigger();
    field->PopupMenu()->close();
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].request.text,
              QString::fromUtf8("Zulässiger Wertebereich:\n\rvon: 0.5\n\rbis: 2.5"));

    field->setText("1.25");
    field->selectAll();
    Entry(field->PopupMenu(), "Kopieren")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "1.25");
    // Paste goes past the key filter, as the platform's does; the exit check still guards.
    QApplication::clipboard()->setText("abc");
    field->selectAll();
    Entry(field->PopupMenu(), QString::fromUtf8("Einfügen"))->trigger();
    EXPECT_EQ(field->text(), "abc");
    // Pasted text bypasses the key filter, but the exit check still refuses "abc".
    EXPECT_FALSE(field->ValidateOnExit());
}

TEST_F(EditTest, RealPopUpExistsOnlyWhenTagAndReadOnlyAllowItAtLoading) {
    auto* negative = Add<TRealEdit>("Negative");
    negative->SetTag(-1);
    negative->Loaded();
    // The tag is negative when Loaded runs, so no menu is built. Setting the tag back later does
    // not add one.
    EXPECT_EQ(negative->PopupMenu(), nullptr);
    auto* readOnly = Add<TRealEdit>("ReadOnly");
    readOnly->setReadOnly(true);
    readOnly->Loaded();
    EXPECT_EQ(readOnly->PopupMenu(), nullptr);
    // Tag switched back later: still no menu, so a right click shows nothing.
    negative->SetTag(0);
    ShowAndFocus(negative);
    Recorder recorder;
    QTest::mousePress(negative, Qt::RightButton, {}, QPoint(4, 4));
    Drain();
    EXPECT_EQ(negative->PopupMenu(), nullptr);
    EXPECT_TRUE(recorder.boxes.empty());
    // A field whose form never said it finished loading gets its menu when first shown.
    auto* unannounced = Add<TRealEdit>("Unannounced");
    unannounced->show();
    // Showing a field that was never given Loaded builds its menu then.
    EXPECT_NE(unannounced->PopupMenu(), nullptr);
}

// Conversion entries carry data +i, which multiplies by factor i, and -i, which divides by it,
// with i starting at 1. For example, 2 times 1000 is 2000, and 2000 divided by 25.4 is shown as
// 78.74015748 under the field's %16.10g format.
TEST_F(EditTest, ConversionEntriesMultiplyAndDivide) {
    ConversionNames->assign({"mm", "inch"});
    ConversionFactors->Add(new TExtended(1000));
    ConversionFactors->Add(new TExtended(25.4L));
    auto* field = Add<TRealEdit>();
    field->Loaded();
    field->SetValue(2);
    ShowAndFocus(field);
    QTest::mousePress(field, Qt::RightButton, {}, QPoint(4, 4));
    QMenu* menu = field->PopupMenu();
    EXPECT_EQ(Captions(menu),
              QStringList({"Wertebereich...", "Kopieren", QString::fromUtf8("Einfügen"), "-",
                           QString::fromUtf8("« mm"), QString::fromUtf8("« inch"), "-",
                           QString::fromUtf8("» mm"), QString::fromUtf8("» inch")}));
    EXPECT_EQ(Entry(menu, QString::fromUtf8("« inch"))->data().toInt(), 2);
    EXPECT_EQ(Entry(menu, QString::fromUtf8("» inch"))->data().toInt(), -2);

    Entry(menu, QString::fromUtf8("« mm"))->trigger();
    EXPECT_EQ(field->Value(), 2000);
    EXPECT_EQ(field->text(), "2000");
    Entry(menu, QString::fromUtf8("» inch"))->trigger();
    EXPECT_EQ(field->text(), "78.74015748");
    EXPECT_NEAR(double(field->Value()), double(2000 / 25.4L), 1e-8);
    menu->close();

    // A bad text, a missing factor and a zero divisor change nothing.
    field->setText("x");
    // A bad text is left alone; nothing is converted.
    field->ConvertByFactor(1);
    EXPECT_EQ(field->text(), "x");
    field->SetValue(3);
    // There is no third factor, and factor 0 does not exist, so the value stays 3.
    field->ConvertByFactor(3);
    field->ConvertByFactor(0);
    EXPECT_EQ(field->Value(), 3);
    // With the first factor set to 0, dividing by it (entry -1) changes nothing.
    ConversionFactors->Items(0)->Value = 0;
    field->ConvertByFactor(-1);
    EXPECT_EQ(field->Value(), 3);
}

}  // namespace
