#pragma once
// An object whose event handler fails: a user event makes it throw, as a broken handler of the
// shell would.
#include <QEvent>
#include <QObject>
#include <stdexcept>
#include <string>

namespace melvane::testing {

class FailingHandler : public QObject {
public:
    explicit FailingHandler(std::string message) : FMessage(std::move(message)) {}

protected:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::User) throw std::runtime_error(FMessage);
        return QObject::event(event);
    }

private:
    std::string FMessage;
};

}  // namespace melvane::testing
