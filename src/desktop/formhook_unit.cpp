/*
 * Applies two process-wide switches to the dialogs derived from this class. A new window takes
 * both in FinishCreate(); a later change of the scaling switch also reaches existing top-level
 * windows, while the accessibility switch affects only windows created afterwards. Scaling here
 * just records a flag and the monitor's density.
 */
#include "desktop/formhook_unit.h"

#include <QApplication>
#include <QPushButton>
#include <QScreen>

namespace melvane {

namespace {

bool gFormScaleable = false;
bool gFormAccessibility = false;
constexpr int kAccessibleButtonHeight = 30;
constexpr int kAccessibleButtonLift = 2;

}  // namespace

TFormHook::TFormHook(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) { FDpi = MonitorDpi(); }

int TFormHook::MonitorDpi() const {
    const QScreen* monitor = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    return monitor != nullptr ? qRound(monitor->logicalDotsPerInch()) : 96;
}

void TFormHook::ScaleForCurrentDPI() { FDpi = MonitorDpi(); }

void TFormHook::FinishCreate() {
    if (gFormScaleable) {
        FScaled = true;
        ScaleForCurrentDPI();
    } else {
        FScaled = false;
    }
    if (!gFormAccessibility) return;
    for (QPushButton* button : findChildren<QPushButton*>()) {
        if (button->height() >= kAccessibleButtonHeight) continue;
        button->setMinimumHeight(kAccessibleButtonHeight);
        button->resize(button->width(), kAccessibleButtonHeight);
        // Moves the button up to take back part of the added height: 24 high at y 10 becomes 30
        // high at y 8. At y 2 it stays, as the lift would put it on the parent's top edge.
        if (button->y() > kAccessibleButtonLift) button->move(button->x(), button->y() - kAccessibleButtonLift);
    }
}

void TFormHook::SetFormScaleable(bool value) {
    gFormScaleable = value;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* form = qobject_cast<TFormHook*>(window);
        if (form == nullptr) continue;
        form->FScaled = value;
        // Switching off clears only the flag; FDpi keeps its last value.
        if (value && form->FDpi != form->MonitorDpi()) form->ScaleForCurrentDPI();
    }
}

bool TFormHook::GetFormScaleable() { return gFormScaleable; }

void TFormHook::SetFormAccessibility(bool value) { gFormAccessibility = value; }

bool TFormHook::GetFormAccessibility() { return gFormAccessibility; }

}  // namespace melvane
