// Pictures of the test client's windows in use, written to <build>/screenshots for a look at
// their layout (the layout itself is checked against the forms in dravik_form_test.cpp).
#include <QTest>

#include "tests/testclient/dravik_test_support.h"

namespace {

using namespace dravik_test;

using ScreenshotTest = DravikTest;

void ExpectScreenshot(QWidget* window, const std::string& name) {
    EXPECT_FALSE(SaveScreenshot(window, name).empty()) << name << " could not be written";
}

TEST_F(ScreenshotTest, MainWindowAndItemDialogs) {
    ConnectThroughDialog(kSimServer);
    ASSERT_TRUE(form->Connected);
    for (const char* item : {"Signals.Constant", "Signals.Ramp", "Registers.R8", "Signals.Toggle"})
        AddThroughDialog(QString::fromLatin1(item));
    ASSERT_TRUE(WaitForLineValue(0, QStringLiteral("42.5")));
    ASSERT_TRUE(WaitFor([&] { return form->Edit1->text() == QStringLiteral("1"); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    ExpectScreenshot(form.get(), "DravikMainWindow");

    WhenModal<TDravikAddTagDialog>([](TDravikAddTagDialog* dialog) {
        ExpectScreenshot(dialog, "DravikAddTagDialog");
        dialog->CancelBtn->click();
    });
    form->Button4->click();

    WhenModal<TDravikWriteTagDialog>([](TDravikWriteTagDialog* dialog) {
        dialog->TagListbox->setCurrentRow(2);
        ExpectScreenshot(dialog, "DravikWriteTagDialog");
        dialog->close();
    });
    form->Button5->click();
}

}  // namespace
