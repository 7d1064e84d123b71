/*
 * Pumps Qt's event loop for tests and keeps one process-wide list of expected modal dialogs. Each
 * expectation is watched by its own 1 ms timer, parented to the application. When a visible modal
 * that matches an expectation appears, the timer's slot drops the expectation before running its
 * action. If the deadline passes first, or ExpectEveryModalOpened runs first, the expectation
 * fails the running test and whatever modal is open is ended. Forget is the only way out of the
 * list, and it also retires the timer.
 */
#include "tests/support/qt_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QEventLoop>
#include <QTimer>
#include <memory>
#include <vector>

namespace korva::test {
namespace {

// A WhenModal whose dialog has not opened yet.
struct Pending {
    std::string what;
    QTimer* poll;
};

std::vector<std::shared_ptr<Pending>>& PendingModals() {
    static std::vector<std::shared_ptr<Pending>> pending;
    return pending;
}

// Runs from the timer's own timeout slot, hence deleteLater rather than delete; stopping first
// keeps the timer from firing again before it is deleted.
void Forget(const std::shared_ptr<Pending>& expectation) {
    auto& pending = PendingModals();
    std::erase(pending, expectation);
    expectation->poll->stop();
    expectation->poll->deleteLater();
}

void CloseOpenModal() {
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
        dialog->done(2);
}

}  // namespace

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    QDeadlineTimer end(deadline.count());
    while (!condition()) {
        if (end.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void Drain() {
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

void WhenModalOpen(const std::string& what, const std::function<bool(QWidget*)>& matches,
                   const std::function<void(QWidget*)>& action,
                   std::chrono::milliseconds deadline) {
    auto expectation = std::make_shared<Pending>(Pending{what, new QTimer(qApp)});
    PendingModals().push_back(expectation);
    auto end = std::make_shared<QDeadlineTimer>(deadline.count());
    QTimer* poll = expectation->poll;
    poll->setInterval(1);
    // The timer holds the expectation weakly: once forgotten, it is gone.
    std::weak_ptr<Pending> weak = expectation;
    QObject::connect(poll, &QTimer::timeout, poll, [weak, end, matches, action] {
        const std::shared_ptr<Pending> self = weak.lock();
        if (!self)
            return;
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible() && matches(modal)) {
            // Forgotten before the action runs, because the action usually ends the dialog with
            // done() and the timer must not match it again.
            Forget(self);
            action(modal);
            return;
        }
        if (end->hasExpired()) {
            Forget(self);
            ADD_FAILURE() << "the expected modal " << self->what << " did not open";
            CloseOpenModal();
        }
    });
    poll->start();
}

void ExpectEveryModalOpened() {
    // This is a copy, because Forget erases from the shared list while this loop runs.
    const auto pending = PendingModals();
    for (const auto& expectation : pending) {
        Forget(expectation);
        ADD_FAILURE() << "the expected modal " << expectation->what << " did not open";
    }
    if (!pending.empty())
        CloseOpenModal();
}

}  // namespace korva::test
