#pragma once
// Plays the user in front of modal windows: each step handles the next modal window that
// appears (a message box is answered by the caption of one of its buttons, other dialogs by a
// function). Every message box it answers is recorded.
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <deque>
#include <functional>
#include <vector>

namespace melvane::testing {

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QStringList buttons;
};

class ModalDriver : public QObject {
public:
    ModalDriver() {
        FPoll.setInterval(5);
        QObject::connect(&FPoll, &QTimer::timeout, [this] { Poll(); });
        FPoll.start();
    }

    // The next modal window is handed to `step`.
    ModalDriver& Then(std::function<void(QWidget*)> step) {
        FSteps.push_back(std::move(step));
        return *this;
    }
    // The next modal window is a message box: it is recorded and answered with `button`.
    ModalDriver& Answer(const QString& button) {
        return Then([this, button](QWidget* window) {
            auto* box = qobject_cast<QMessageBox*>(window);
            if (box == nullptr) {
                ADD_FAILURE() << "expected a message box, got " << window->metaObject()->className();
                window->close();
                return;
            }
            SeenBox seen{box->windowTitle(), box->text(), box->icon(), {}};
            QAbstractButton* chosen = nullptr;
            for (QAbstractButton* candidate : box->buttons()) {
                seen.buttons << candidate->text();
                if (candidate->text() == button) chosen = candidate;
            }
            boxes.push_back(seen);
            if (chosen == nullptr) {
                ADD_FAILURE() << "no button " << button.toStdString() << " in box " << seen.text.toStdString();
                box->reject();
                return;
            }
            chosen->click();
        });
    }

    bool Finished() const { return FSteps.empty(); }

    std::vector<SeenBox> boxes;

private:
    // A window handled before may be shown again (a dialog that is kept): once it was hidden, it
    // counts as new.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide && watched == FHandled.data()) {
            watched->removeEventFilter(this);
            FHandled = nullptr;
        }
        return false;
    }

    void Poll() {
        QWidget* window = QApplication::activeModalWidget();
        if (window == nullptr || !window->isVisible() || window == FHandled.data() || FSteps.empty()) return;
        if (FHandled) FHandled->removeEventFilter(this);
        FHandled = window;
        window->installEventFilter(this);
        auto step = std::move(FSteps.front());
        FSteps.pop_front();
        step(window);
    }

    QTimer FPoll;
    std::deque<std::function<void(QWidget*)>> FSteps;
    QPointer<QWidget> FHandled;
};

}  // namespace melvane::testing
