#pragma once
// The memory information window "dyn. memory info" (keyboard action Ctrl+Shift+M): the C heap's
// state as text, refreshed every 5000 ms while the window is visible. Main thread only.
#include <functional>
#include <string>

#include "desktop/formhook_unit.h"

class QPlainTextEdit;
class QTimer;

namespace melvane {

class Tmemoryinfo : public TFormHook {
    Q_OBJECT
public:
    static constexpr int kClientWidth = 741;
    static constexpr int kClientHeight = 315;
    static constexpr int kRefreshMs = 5000;
    static constexpr const char* kInitialText = "einen moment bitte....";

    // `source` gives the text (the heap's state; tests hand in their own).
    explicit Tmemoryinfo(QWidget* parent = nullptr, std::function<std::string()> source = {});

    // Ctrl+Shift+M: fills the text and shows the window without waiting.
    void ShowNow();
    QPlainTextEdit* Memo() const { return FMemo; }
    QTimer* Timer() const { return FTimer; }

public slots:
    void datenladen();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::function<std::string()> FSource;
    QPlainTextEdit* FMemo;
    QTimer* FTimer;
};

}  // namespace melvane
