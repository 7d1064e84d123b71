// Qt for the window tests: one QApplication for the test program (offscreen platform), message
// boxes and beeps recorded instead of shown, and waiting on conditions with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "components/ui/message_box.h"
#include "tests/support/qt_test_support.h"

namespace qncomps_test {

class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "components_ui_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

  private:
    std::unique_ptr<QApplication> app_;
};

using korva::test::Drain;
using korva::test::WaitFor;

// Records every message box and beep for the lifetime of the object.
class Recorder {
  public:
    struct Shown {
        MessageBoxRequest request;
        QWidget* focusAtDisplay;  // the focused widget when the box opened
        QString fieldTextAtDisplay;
    };

    explicit Recorder(QWidget* watched = nullptr) : watched_(watched) {
        previousBox_ = SetMessageBoxHandler([this](const MessageBoxRequest& request) {
            boxes.push_back({request, QApplication::focusWidget(),
                             watched_ ? watched_->property("text").toString() : QString()});
            return IDOK;
        });
        previousBeep_ = SetBeepHandler([this] { ++beeps; });
    }
    ~Recorder() {
        SetMessageBoxHandler(previousBox_);
        SetBeepHandler(previousBeep_);
    }
    void Watch(QWidget* w) { watched_ = w; }

    std::vector<Shown> boxes;
    int beeps = 0;

  private:
    QWidget* watched_;
    MessageBoxHandler previousBox_;
    std::function<void()> previousBeep_;
};

}  // namespace qncomps_test
