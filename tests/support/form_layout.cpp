/*
 * Checks a Qt window against its form's table through GoogleTest expectations. ExpectForm checks
 * the caption, the fixed client area, the stay-on-top flag and optional centring, then each row
 * through ExpectControl, then gathers the widgets actually placed to report any the table lacks,
 * and finally expects no visible label to overlap a visible sibling. Positions and sizes are
 * compared as text, so a failure shows both sides the way the table writes them.
 */
#include "tests/support/form_layout.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QWidget>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korva::test {
namespace {

std::string Name(const QObject* object) {
    return object->objectName().toStdString();
}

// Places as the forms' tables write them: "left, top" and "width x height".
std::string Text(QPoint at) {
    // Compared as strings so a failure prints "12, 8" rather than a raw QPoint.
    return std::to_string(at.x()) + ", " + std::to_string(at.y());
}
std::string Text(QSize size) {
    return std::to_string(size.width()) + " x " + std::to_string(size.height());
}
std::string Place(const QWidget* widget) {
    // Joins both, for example "12, 8, 80 x 24".
    return Text(widget->pos()) + ", " + Text(widget->size());
}

// The caption or text a control shows, as its form's table gives it.
std::optional<QString> TextOf(const QWidget* control) {
    // QAbstractButton covers push buttons, check boxes and radio buttons alike; any other class
    // answers nullopt, which fails a row that gives a text.
    if (auto* button = qobject_cast<const QAbstractButton*>(control))
        return button->text();
    if (auto* label = qobject_cast<const QLabel*>(control))
        return label->text();
    if (auto* edit = qobject_cast<const QLineEdit*>(control))
        return edit->text();
    if (auto* box = qobject_cast<const QGroupBox*>(control))
        return box->title();
    if (auto* memo = qobject_cast<const QPlainTextEdit*>(control))
        return memo->toPlainText();
    return std::nullopt;
}

// The widgets placed on the form: the window's own child widgets and, inside its group boxes,
// theirs. The inner parts of a composite control (a list's scroll bars, a combo box's pop-up)
// are no controls of the form.
void CollectPlaced(const QWidget* parent, std::vector<const QWidget*>& placed) {
    for (const QObject* child : parent->children()) {
        const auto* widget = qobject_cast<const QWidget*>(child);
        // Top-level widgets parented to the window, such as pop-ups, are skipped.
        if (!widget || widget->isWindow())
            continue;
        placed.push_back(widget);
        // Only group boxes are descended into, so the inner widgets of composite controls are
        // never collected.
        if (qobject_cast<const QGroupBox*>(widget))
            CollectPlaced(widget, placed);
    }
}

void ExpectControl(const QWidget* window, const FormControl& row) {
    // Adds the row's name to every failure reported inside this call.
    SCOPED_TRACE(row.name);
    // findChild searches all descendants, so controls inside group boxes are found too.
    const auto* control = window->findChild<const QWidget*>(QString::fromLatin1(row.name));
    // An ASSERT here returns from ExpectControl only; ExpectForm goes on with the next row.
    ASSERT_NE(control, nullptr) << "no control named " << row.name;
    EXPECT_TRUE(control->inherits(row.kind))
        << row.name << " is a " << control->metaObject()->className() << ", not a " << row.kind;
    const QWidget* parent = control->parentWidget();
    // A row naming a parent is checked by that parent's objectName; otherwise the parent must be
    // the window itself.
    if (row.in) {
        EXPECT_EQ(Name(parent), row.in) << row.name << " sits in the wrong parent";
    } else {
        EXPECT_EQ(parent, window) << row.name << " sits in " << Name(parent)
                                  << ", not on the window";
    }
    // A row such as {12, 8} with width 0 has its position checked but not its size.
    if (row.place.left >= 0) {
        EXPECT_EQ(Text(control->pos()), Text(QPoint(row.place.left, row.place.top)))
            << row.name << " stands elsewhere";
    }
    if (row.place.width > 0) {
        EXPECT_EQ(Text(control->size()), Text(QSize(row.place.width, row.place.height)))
            << row.name << " has another size";
    }
    if (row.text) {
        const std::optional<QString> text = TextOf(control);
        ASSERT_TRUE(text.has_value()) << row.name << " shows no text";
        // Button and label texts keep their '&' accelerator markers, so the table writes them too.
        EXPECT_EQ(text->toStdString(), row.text);
    }
}

void ExpectLabelsClear(const std::vector<const QWidget*>& placed) {
    for (const QWidget* label : placed) {
        // Geometries are relative to the parent, so only visible widgets sharing a parent are
        // compared.
        if (!qobject_cast<const QLabel*>(label) || label->isHidden())
            continue;
        for (const QWidget* other : placed) {
            if (other == label || other->parentWidget() != label->parentWidget() ||
                other->isHidden())
                continue;
            // A pair of overlapping labels is reported once from each side; TextOf always has a
            // value here because `label` is a QLabel.
            EXPECT_FALSE(label->geometry().intersects(other->geometry()))
                << "the label " << Name(label) << " \"" << TextOf(label)->toStdString() << "\" ("
                << Place(label) << ", " << label->font().toString().toStdString() << ") runs into "
                << Name(other) << " (" << Place(other) << ")";
        }
    }
}

}  // namespace

std::unique_ptr<QWidget> OffCentreOwner() {
    auto owner = std::make_unique<QWidget>();
    // A 160 x 120 client area at the screen's origin.
    owner->setGeometry(0, 0, 160, 120);
    owner->show();
    return owner;
}

void ExpectForm(const QWidget* window, const FormWindow& form,
                std::span<const FormControl> controls) {
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle().toStdString(), form.caption);
    EXPECT_EQ(Text(window->size()), Text(form.clientArea)) << "the client area";
    // Equal minimum, maximum and current sizes are what make the window fixed.
    EXPECT_EQ(Text(window->minimumSize()), Text(form.clientArea)) << "the window is not fixed";
    EXPECT_EQ(Text(window->maximumSize()), Text(form.clientArea)) << "the window is not fixed";
    EXPECT_EQ(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint), form.stayOnTop)
        << "stays on top of other windows";
    if (form.placement == Placement::CentredOnScreen) {
        const QScreen* screen = window->screen();
        ASSERT_NE(screen, nullptr);
        // The whole window, frame included, is centred; halving its size and the frame's
        // margins may leave the middle a pixel or two off.
        const QRect frame = window->frameGeometry();
        const QPoint offset = frame.center() - screen->availableGeometry().center();
        // Half the frame's extra width plus one pixel, used for both axes: a frame 808 wide around
        // an 800-wide window allows 5 pixels.
        const int slack = (frame.width() - window->width()) / 2 + 1;
        EXPECT_LE(std::abs(offset.x()), slack) << "not centred on the screen: " << Text(offset);
        EXPECT_LE(std::abs(offset.y()), slack) << "not centred on the screen: " << Text(offset);
    }

    std::set<std::string> named;
    for (const FormControl& row : controls) {
        // Duplicate rows are reported but still checked.
        EXPECT_TRUE(named.insert(row.name).second) << row.name << " stands twice in the table";
        ExpectControl(window, row);
    }

    std::vector<const QWidget*> placed;
    CollectPlaced(window, placed);
    for (const QWidget* widget : placed) {
        // A placed widget with an empty objectName matches no row and is reported.
        EXPECT_TRUE(named.count(Name(widget)))
            << "the form has a " << widget->metaObject()->className() << " \"" << Name(widget)
            << "\" that its table lacks";
    }
    ExpectLabelsClear(placed);
}

}  // namespace korva::test
