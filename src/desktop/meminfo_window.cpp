/*
 * Shows the text of a callable in a read-only memo and reloads it by a timer. The timer is tied to
 * visibility: the show event starts it and the hide event stops it, so a hidden window does no
 * work.
 */
#include "desktop/meminfo_window.h"

#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "server/meminfo_unit.h"

namespace melvane {

// An empty source falls back to the free function melvane::datenladen; the qualified name keeps it
// apart from the slot of the same name.
Tmemoryinfo::Tmemoryinfo(QWidget* parent, std::function<std::string()> source)
    : TFormHook(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                            Qt::WindowStaysOnTopHint),
      FSource(source ? std::move(source) : std::function<std::string()>(melvane::datenladen)),
      FMemo(new QPlainTextEdit(this)),
      FTimer(new QTimer(this)) {
    setObjectName("memoryinfo");
    setWindowTitle("dyn. memory info");
    resize(kClientWidth, kClientHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FMemo);
    FMemo->setObjectName("Memo1");
    FMemo->setReadOnly(true);
    FMemo->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    FMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    FMemo->setPlainText(kInitialText);
    FTimer->setObjectName("Timer1");
    FTimer->setInterval(kRefreshMs);
    connect(FTimer, &QTimer::timeout, this, &Tmemoryinfo::datenladen);
    FinishCreate();
}

void Tmemoryinfo::datenladen() { FMemo->setPlainText(QString::fromStdString(FSource())); }

void Tmemoryinfo::ShowNow() {
    // The timer's first tick comes a full interval after showing, so without this load the
    // placeholder text would stay for 5 seconds.
    datenladen();
    show();
    raise();
}

void Tmemoryinfo::showEvent(QShowEvent* event) {
    TFormHook::showEvent(event);
    FTimer->start();
}

void Tmemoryinfo::hideEvent(QHideEvent* event) {
    FTimer->stop();
    TFormHook::hideEvent(event);
}

}  // namespace melvane
