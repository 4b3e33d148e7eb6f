#include "desktop/desktop_resources.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

// The resources of a static library must be registered by hand.
static void RegisterDesktopResources() { Q_INIT_RESOURCE(desktop); }

namespace melvane {

QIcon ApplicationIcon() {
    // Rendered on each call: a static pixmap would outlive the application object.
    static const bool registered = (RegisterDesktopResources(), true);
    (void)registered;
    QSvgRenderer renderer(QStringLiteral(":/melvane/melvane.svg"));
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace melvane
