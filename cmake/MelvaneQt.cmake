# Qt 6 for the desktop programs. Only src/desktop and the GUI client use it; without Qt the core,
# the headless server and the console tools still build.
#   MELVANE_HAVE_QT  true when the Qt programs are built
if(MELVANE_GUI STREQUAL "OFF")
  set(MELVANE_HAVE_QT FALSE)
else()
  if(MELVANE_GUI STREQUAL "ON")
    find_package(Qt6 6.2 REQUIRED COMPONENTS Core Gui Widgets Svg Test)
  else()
    find_package(Qt6 6.2 QUIET COMPONENTS Core Gui Widgets Svg Test)
  endif()
  set(MELVANE_HAVE_QT ${Qt6_FOUND})
endif()
if(MELVANE_HAVE_QT)
  message(STATUS "Qt ${Qt6_VERSION}: building the desktop programs")
else()
  message(STATUS "Qt 6 not used: building the core and the headless programs only")
endif()
