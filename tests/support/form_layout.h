// Checks a window against the table of its form: the window's caption, fixed client area and
// place on the screen, and
// each control, found by its objectName, of the expected class, in the expected parent, at the
// expected position and size, with the expected caption or text. Forms place their controls in
// pixels, one form pixel to one widget pixel, relative to the window's client area or to the
// group box that holds them.
#pragma once

#include <QSize>
#include <memory>
#include <span>

class QWidget;

namespace korva::test {

// Where a window opens: where the system puts it (not checked), or centred on its screen.
enum class Placement { BySystem, CentredOnScreen };

struct FormWindow {
    const char* caption;
    QSize clientArea;
    Placement placement;
    bool stayOnTop = false;
};

// Where a form places a control: left, top, width x height, in its parent. What the table leaves
// open is not checked: a left of -1 means no position is given, a width of 0 no size (a label
// sized to its text has a position but no size).
struct FormPlace {
    int left = -1;
    int top = -1;
    int width = 0;
    int height = 0;
};

// One row of a form's table.
struct FormControl {
    const char* name;  // objectName
    const char* kind;  // the Qt class it is or inherits, as QObject::inherits takes it
    const char* in;    // objectName of the group box it sits in; nullptr: the window
    FormPlace place;
    const char* text;  // caption, title or text with its accelerator ampersands; nullptr: not given
};

// A shown window in the top-left corner of the screen, to own the dialog under test: a dialog
// that places itself over its owner then stands apart from one centred on the screen.
std::unique_ptr<QWidget> OffCentreOwner();

// Expects `window` to match `form` and every row of `controls`, and to hold no control beyond
// them: every widget placed on the window or in one of its group boxes must have a row (pop-up
// windows such as menus are not placed controls). No label may overlap a control beside it,
// which is what a face too wide for the form's positions does.
void ExpectForm(const QWidget* window, const FormWindow& form,
                std::span<const FormControl> controls);

}  // namespace korva::test
