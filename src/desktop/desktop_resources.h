#pragma once
// The application icon (our SVG, built into the library) as a QIcon with pixmaps rendered for
// the usual icon sizes, so the tray gets a sharp picture without an SVG icon plugin.
#include <QIcon>

namespace melvane {

QIcon ApplicationIcon();

}  // namespace melvane
