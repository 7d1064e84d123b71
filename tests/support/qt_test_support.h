// What every window test shares: waiting on a condition while Qt's events run, draining the
// events already queued, and acting on a modal dialog from inside its own event loop.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <chrono>
#include <functional>
#include <string>

#include "tests/support/wait.h"

namespace korva::test {

// Processes events until `condition` holds or `deadline` has passed; answers the condition.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds deadline = kWaitDeadline);

// Processes the events that are already queued (posted events included), without waiting.
void Drain();

// Runs `action` once on the first visible modal widget that `matches`, from the event loop (so
// also inside the dialog's own modal loop). Register it before the call that opens the dialog;
// the action usually ends with done(). A dialog that has not opened when the deadline passes
// or when the test ends (ExpectEveryModalOpened) fails the test that expected it, and whatever
// modal dialog is open then is closed, so that a broken test cannot hang.
void WhenModalOpen(const std::string& what, const std::function<bool(QWidget*)>& matches,
                   const std::function<void(QWidget*)>& action,
                   std::chrono::milliseconds deadline = kWaitDeadline);
template <class T>
void WhenModal(const std::function<void(T*)>& action,
               std::chrono::milliseconds deadline = kWaitDeadline) {
    WhenModalOpen(
        T::staticMetaObject.className(), [](QWidget* w) { return qobject_cast<T*>(w) != nullptr; },
        [action](QWidget* w) { action(qobject_cast<T*>(w)); }, deadline);
}

// Fails the running test for each WhenModal of it whose dialog never opened, and drops them:
// window test fixtures call it in TearDown, so a missing dialog fails the test that expected it
// rather than a later one, or none.
void ExpectEveryModalOpened();

}  // namespace korva::test
